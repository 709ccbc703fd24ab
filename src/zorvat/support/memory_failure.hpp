// A batch that does not fit in memory is the user's choice of batch size, but
// the error that says so (Python's MemoryError, torch's allocator: "can't
// allocate memory: you tried to allocate N bytes") names neither the batch nor
// what to change. These helpers tell it and say it in the user's terms.
#pragma once
#include "zorvat/support/module.hpp"

#include <cctype>
#include <string>

namespace zorvat {

/// Whether the pending error says that memory ran out.
inline bool is_memory_failure(py::error_already_set &e) {
    if (e.matches(PyExc_MemoryError)) return true;
    std::string message;
    try {
        message = text(e.value());
    } catch (py::error_already_set &) {
        return false;  // a message that cannot be read says nothing of memory; the error itself goes on
    }
    return message.find("can't allocate memory") != std::string::npos ||
           message.find("out of memory") != std::string::npos;
}

/// "<the split's batch> does not fit in memory <when> (it asked for N bytes): lower ..." for the loader
/// `loader` of the split `split`; its batch size is left out when the loader cannot tell it.
inline std::string memory_failure_text(py::error_already_set &e, py::handle loader, const std::string &split,
                                       const std::string &when) {
    std::string batch = "a batch of the split '" + split + "'";
    try {
        batch += " (batch_size " + text(loader.attr("batch_size")) + ")";
    } catch (py::error_already_set &) {
        // The size only helps the reader: without it the line still says what happened.
    }
    std::string message;
    try {
        message = text(e.value());
    } catch (py::error_already_set &) {
        // Unread, the size is told as unknown.
    }
    std::string size = "more memory than there is";
    // torch says "can't allocate memory: you tried to allocate N bytes"; the second names the size.
    for (auto at = message.find("allocate "); at != std::string::npos; at = message.find("allocate ", at + 1)) {
        const std::string::size_type digits = at + 9;
        std::string::size_type end = digits;
        while (end < message.size() && std::isdigit(static_cast<unsigned char>(message[end]))) ++end;
        if (end > digits && message.compare(end, 6, " bytes") == 0) {
            size = message.substr(digits, end - digits) + " bytes";
            break;
        }
    }
    return batch + " does not fit in memory " + when + " (it asked for " + size +
           "): lower that loader's batch_size";
}

} // namespace zorvat
