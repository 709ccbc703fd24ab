// The words of a layer-getter pattern ("g_il"): the getter factory reads them,
// and the configuration check refuses a pattern with a word the factory would
// pass over, which would quietly choose other layers.
#pragma once

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace zorvat {

/// Every token the factory acts on; see LayersGetter.factory for what each does.
inline const std::vector<std::string> &layer_pattern_tokens() {
    static const std::vector<std::string> tokens{"g",  "il", "ig", "ep", "not", "dfo", "dfi", "lp",
                                                 "sp", "rf", "ill", "q", "el",  "ec"};
    return tokens;
}

/// The "_"-separated tokens of `pattern`, empty ones ("g__il") left out.
inline std::vector<std::string> pattern_tokens(const std::string &pattern) {
    std::vector<std::string> out;
    std::string token;
    std::istringstream in(pattern);
    while (std::getline(in, token, '_'))
        if (!token.empty()) out.push_back(token);
    return out;
}

/// The first token of `pattern` that the factory does not know, or "" when it knows them all.
inline std::string unknown_pattern_token(const std::string &pattern) {
    const std::vector<std::string> &known = layer_pattern_tokens();
    for (const std::string &token : pattern_tokens(pattern))
        if (std::find(known.begin(), known.end(), token) == known.end()) return token;
    return "";
}

} // namespace zorvat
