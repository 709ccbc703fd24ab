// The SHA-1 of each row of one buffer, in one call: the rerun key digests every sample of a dataset, and a
// sample of a few dozen bytes costs far more as a hashlib object of its own than its hashing does. The digests
// are SHA-1's, byte for byte, as hashlib gives them: records stored before are compared with these.
#include "zorvat/support/arguments.hpp"
#include "zorvat/support/module.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {
using namespace zorvat;

#if defined(__x86_64__)
constexpr uint32_t kStart[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};

template <int F>
__attribute__((target("sha,sse4.1"))) inline __m128i rounds4(__m128i abcd, __m128i e) {
    return _mm_sha1rnds4_epu32(abcd, e, F);
}

/// Compresses `blocks` 64-byte blocks of `data` into `state` with the processor's SHA instructions: four rounds
/// an instruction, the message schedule of each group of four rounds kept in four registers that take turns.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_sha_ni(uint32_t state[5], const uint8_t *data,
                                                                 size_t blocks) {
    const __m128i order = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state)), 0x1B);
    __m128i e0 = _mm_set_epi32(int(state[4]), 0, 0, 0);
    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abcd_before = abcd, e_before = e0;
        __m128i msg[4], e[2];
        for (int i = 0; i < 4; ++i)
            msg[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * i)), order);
        e[0] = e0;
#pragma GCC unroll 20
        for (int g = 0; g < 20; ++g) {
            __m128i &in = e[g % 2];
            __m128i &out = e[(g + 1) % 2];
            const __m128i &w = msg[g % 4];
            in = g == 0 ? _mm_add_epi32(in, w) : _mm_sha1nexte_epu32(in, w);
            out = abcd;
            if (g >= 3 && g <= 18) msg[(g + 1) % 4] = _mm_sha1msg2_epu32(msg[(g + 1) % 4], w);
            switch (g / 5) {
            case 0: abcd = rounds4<0>(abcd, in); break;
            case 1: abcd = rounds4<1>(abcd, in); break;
            case 2: abcd = rounds4<2>(abcd, in); break;
            default: abcd = rounds4<3>(abcd, in); break;
            }
            if (g >= 1 && g <= 16) msg[(g + 3) % 4] = _mm_sha1msg1_epu32(msg[(g + 3) % 4], w);
            if (g >= 2 && g <= 17) msg[(g + 2) % 4] = _mm_xor_si128(msg[(g + 2) % 4], w);
        }
        // After the 20th group, e[0] holds what the next block's E derives from.
        e0 = _mm_sha1nexte_epu32(e[0], e_before);
        abcd = _mm_add_epi32(abcd, abcd_before);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = uint32_t(_mm_extract_epi32(e0, 3));
}

bool has_sha_ni() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & (1u << 29));
}

/// The SHA-1 of `size` bytes at `data`, written to `out` (20 bytes).
__attribute__((target("sha,sse4.1,ssse3"))) void sha1(const uint8_t *data, size_t size, uint8_t *out) {
    uint32_t state[5];
    std::memcpy(state, kStart, sizeof state);
    const size_t whole = size / 64;
    compress_sha_ni(state, data, whole);
    // The tail, the 0x80 that ends the message and its length in bits: one block, or two where they overflow it.
    uint8_t last[128] = {};
    const size_t tail = size - whole * 64;
    std::memcpy(last, data + whole * 64, tail);
    last[tail] = 0x80;
    const size_t end = tail < 56 ? 64 : 128;
    const uint64_t bits = uint64_t(size) * 8;
    for (int i = 0; i < 8; ++i) last[end - 1 - i] = uint8_t(bits >> (8 * i));
    compress_sha_ni(state, last, end / 64);
    for (int i = 0; i < 5; ++i) {
        out[4 * i] = uint8_t(state[i] >> 24);
        out[4 * i + 1] = uint8_t(state[i] >> 16);
        out[4 * i + 2] = uint8_t(state[i] >> 8);
        out[4 * i + 3] = uint8_t(state[i]);
    }
}

#endif

bool has_sha_instructions() {
#if defined(__x86_64__)
    return has_sha_ni();
#else
    return false;
#endif
}

/// A C-contiguous buffer of an object, held for as long as this lives.
class HeldBuffer {
public:
    HeldBuffer(py::handle obj, const char *what) {
        if (!PyObject_CheckBuffer(obj.ptr()))
            pyx::raise(PyExc_TypeError, std::string(what) + " must be a bytes-like object, not " + type_name(obj));
        if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_C_CONTIGUOUS) < 0) {
            PyErr_Clear();
            pyx::raise(PyExc_ValueError, std::string(what) + " must be C-contiguous");
        }
    }
    ~HeldBuffer() { PyBuffer_Release(&view_); }
    HeldBuffer(const HeldBuffer &) = delete;
    HeldBuffer &operator=(const HeldBuffer &) = delete;
    const uint8_t *data() const { return static_cast<const uint8_t *>(view_.buf); }
    size_t size() const { return size_t(view_.len); }

private:
    Py_buffer view_{};
};

const bool kSha = has_sha_instructions();

py::bytes sha1_rows(py::handle data, py::handle ends) {
    if (!kSha) pyx::raise(PyExc_RuntimeError, "sha1_rows needs a processor with SHA instructions (SHA_INSTRUCTIONS)");
    HeldBuffer rows(data, "data");
    py::object numpy = py::module_::import("numpy");
    if (!is_instance(ends, numpy.attr("ndarray")))
        pyx::raise(PyExc_TypeError, "ends must be a one-dimensional int64 array, not " + type_name(ends));
    if (!equal(ends.attr("dtype"), numpy.attr("dtype")("int64")) || int_arg<int>(ends.attr("ndim"), "ends.ndim") != 1)
        pyx::raise(PyExc_TypeError, "ends must be a one-dimensional int64 array, not one of " +
                                        text(ends.attr("ndim")) + " dimensions of " + text(ends.attr("dtype")));
    HeldBuffer bounds(ends, "ends");
    const size_t count = bounds.size() / sizeof(int64_t);
    std::vector<int64_t> at(count);
    if (count) std::memcpy(at.data(), bounds.data(), bounds.size());
    int64_t start = 0;
    for (size_t i = 0; i < count; ++i) {
        if (at[i] < start || uint64_t(at[i]) > rows.size())
            pyx::raise(PyExc_ValueError, "ends must rise from 0 to at most the " + std::to_string(rows.size()) +
                                             " bytes of data: ends[" + std::to_string(i) +
                                             "] is " + std::to_string(at[i]));
        start = at[i];
    }
    py::object out = py::reinterpret_steal<py::object>(PyBytes_FromStringAndSize(nullptr, Py_ssize_t(count * 20)));
    if (!out) throw py::error_already_set();
    auto *digests = reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(out.ptr()));
    {
        py::gil_scoped_release unlocked;
#if defined(__x86_64__)
        start = 0;
        for (size_t i = 0; i < count; ++i) {
            sha1(rows.data() + start, size_t(at[i] - start), digests + 20 * i);
            start = at[i];
        }
#endif
    }
    return py::reinterpret_steal<py::bytes>(out.release());
}
} // namespace

PYBIND11_MODULE(row_digests, m) {
    // Without them hashlib's own SHA-1 is as fast as a plain one here would be: the caller uses that instead.
    m.attr("SHA_INSTRUCTIONS") = kSha;
    pyx::def_function(m, "sha1_rows", &sha1_rows, "data"_a, "ends"_a,
                      "The SHA-1 digests (20 bytes each, joined) of the rows of `data` (a C-contiguous bytes-like "
                      "object), row i running from ends[i - 1] (0 for the first) to ends[i] (`ends`: a "
                      "one-dimensional int64 array, rising). RuntimeError on a processor without SHA "
                      "instructions (SHA_INSTRUCTIONS false).");
}
