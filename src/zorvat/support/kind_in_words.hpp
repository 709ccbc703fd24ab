// How a refusal says what the user gave: "None", "a list", "an OrderedDict", "the class TorchFramework".
// The engine and the framework package word their refusals alike through these (the package reaches them as
// zorvat.errors.kind_in_words and zorvat.errors.with_article).
#pragma once
#include "zorvat/support/module.hpp"

#include <string>
#include <string_view>

namespace zorvat {

/// `name` after its indefinite article: "a list", "an OrderedDict", "an int".
inline std::string with_article(std::string_view name) {
    const bool vowel = !name.empty() && std::string_view("AEIOUaeiou").find(name.front()) != std::string_view::npos;
    return (vowel ? "an " : "a ") + std::string(name);
}

/// What kind of thing `given` is, as a user reads it in a refusal: "None", "the class X" for a class, else its
/// class's name after its article ("a function", "an OrderedDict").
inline std::string kind_in_words(py::handle given) {
    if (given.is_none()) return "None";
    if (PyType_Check(given.ptr())) return "the class " + class_name(given);
    return with_article(type_name(given));
}

} // namespace zorvat
