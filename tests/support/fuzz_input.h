// A fuzz input read front to back: every read past the end yields zeros, so
// a target never has to check before it reads.
#pragma once
#include <cstddef>
#include <cstdint>

struct fuzz_input {
    const uint8_t *data;
    size_t size;
    size_t pos = 0;

    fuzz_input(const uint8_t *d, size_t n) : data(d), size(n) {}

    bool empty() const { return pos >= size; }
    size_t left() const { return pos < size ? size - pos : 0; }

    uint8_t u8() { return pos < size ? data[pos++] : 0; }
    uint16_t be16()
    {
        uint16_t hi = u8();
        return static_cast<uint16_t>(hi << 8 | u8());
    }
    uint32_t be32()
    {
        uint32_t hi = be16();
        return hi << 16 | be16();
    }
    bool flag() { return u8() & 1; }

    // Up to want bytes in place; returns how many there are.
    size_t take(size_t want, const uint8_t **out)
    {
        size_t n = want < left() ? want : left();
        *out = data + pos;
        pos += n;
        return n;
    }
};
