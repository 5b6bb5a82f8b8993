// SPDX-License-Identifier: Apache-2.0
// The handler fuzzer's input, read front to back, and the writer that the seed tool uses
// to produce inputs of the same form. A reader that runs out answers zeros, and zero
// always means the plain case (success, no fault, default value), so any prefix of an
// input is itself a sensible input.
//
// Layout:
//   u8  export        index into the export table (modulo its size)
//   u8  root          system-root variant (see root_variant)
//   u8  flags         context_flags
//   [u32 negation]    when flags has negation_word
//   [u32 bind mode]   when flags has bind_mode_word
//   [i32 handle]      when flags has lend_handle
//   u8  token count
//   per token: u8 kind (token_kind, plus wide_id), id (u8 or u32), then the value:
//              number: i32; text: u16 length and the bytes
//   u8  file count
//   per file: u8 node, u8 leaf, u8 file_kind, u16 length and the bytes
//   the rest: the platform's answers, consumed in the order the library asks
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kiv_fuzz {

enum context_flags : uint8_t {
    negation_one = 0x01,   // negation = 1
    bind_mode_one = 0x02,  // bind mode = 1
    lend_handle = 0x04,    // a handle follows
    null_context = 0x08,   // the handler gets a null context
    negation_word = 0x10,  // a full negation word follows
    bind_mode_word = 0x20, // a full bind-mode word follows
};

enum token_kind : uint8_t {
    keyword = 0,    // value null
    number = 1,     // value points to a 32-bit word
    text = 2,       // value is a NUL-terminated string
    null_token = 3, // the token pointer itself is null
    kind_mask = 0x03,
    wide_id = 0x04, // the id is a full 32-bit word, else one byte
};

enum file_kind : uint8_t {
    regular = 0,   // a file with the given bytes
    directory = 1, // a directory in place of the file
    unreadable = 2 // a file without read permission
};

inline constexpr std::size_t max_text = 8192;

class reader {
  public:
    reader(const uint8_t *data, std::size_t size) : data_(data), size_(size) {}

    uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    uint32_t u32() {
        uint32_t lo = u16();
        return lo | (static_cast<uint32_t>(u16()) << 16);
    }
    int32_t i32() { return static_cast<int32_t>(u32()); }
    // Up to `n` bytes, fewer when the input ends.
    std::string bytes(std::size_t n) {
        std::size_t take = n < size_ - pos_ ? n : size_ - pos_;
        std::string out(reinterpret_cast<const char *>(data_ + pos_), take);
        pos_ += take;
        return out;
    }
    // Copies up to `n` bytes into `out` and zeroes the rest.
    void fill(void *out, std::size_t n) {
        std::size_t take = n < size_ - pos_ ? n : size_ - pos_;
        std::memcpy(out, data_ + pos_, take);
        std::memset(static_cast<uint8_t *>(out) + take, 0, n - take);
        pos_ += take;
    }
    bool empty() const { return pos_ >= size_; }

  private:
    const uint8_t *data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

class writer {
  public:
    void u8(uint8_t v) { out_.push_back(v); }
    void u16(uint16_t v) {
        u8(static_cast<uint8_t>(v));
        u8(static_cast<uint8_t>(v >> 8));
    }
    void u32(uint32_t v) {
        u16(static_cast<uint16_t>(v));
        u16(static_cast<uint16_t>(v >> 16));
    }
    void text(const std::string &s) {
        u16(static_cast<uint16_t>(s.size()));
        out_.insert(out_.end(), s.begin(), s.end());
    }
    void token(uint32_t id, uint8_t kind) {
        bool wide = id > 0xff;
        u8(static_cast<uint8_t>(kind | (wide ? wide_id : 0)));
        if (wide) {
            u32(id);
        } else {
            u8(static_cast<uint8_t>(id));
        }
    }
    const std::vector<uint8_t> &bytes() const { return out_; }

  private:
    std::vector<uint8_t> out_;
};

} // namespace kiv_fuzz
