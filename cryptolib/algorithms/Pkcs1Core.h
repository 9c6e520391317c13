// Shared PKCS#1 v1.5 block padding core (block types 1 and 2).
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvo::core {

enum class Pkcs1Status {
  Ok,
  DataTooLong,    // the data does not fit the block
  BadArguments,   // null pointer where data is required
  RandomFailure,  // the OS random source failed
  BadBlock,       // the block is not a well-formed block of the expected type
};

// Builds a k-byte block 00 01 FF..FF 00 data. n == k copies the data
// unchanged (a caller-built block); otherwise n + 3 <= k (the padding
// string may be empty, as the card layer has always produced it).
Pkcs1Status pkcs1PadType1(const std::uint8_t* data, std::size_t n, std::uint8_t* block,
                          std::size_t k);

// Builds a k-byte block 00 02 PS 00 data with PS at least 8 random non-zero
// bytes from the OS random source: n + 11 <= k. n == k copies the data
// unchanged (a caller-built block).
Pkcs1Status pkcs1PadType2(const std::uint8_t* data, std::size_t n, std::uint8_t* block,
                          std::size_t k);

// The same with the padding drawn from the caller's source: fill(ctx, out,
// n) writes n random bytes and returns false on failure. Zero bytes are
// drawn again; a source that keeps giving nothing but zeros (or fails) gives
// RandomFailure.
using RandomFill = bool (*)(void* ctx, std::uint8_t* out, std::size_t n);
Pkcs1Status pkcs1PadType2(const std::uint8_t* data, std::size_t n, std::uint8_t* block,
                          std::size_t k, RandomFill fill, void* ctx);

// Which block types an unpad accepts.
enum class Pkcs1Type { Type1, Type2, Either };

// Finds the data inside a block. On Ok, *dataOffset and *dataLen locate the
// data inside the block. Checks: at least 11 bytes, 00 then the type byte,
// for type 1 every padding byte FF, for type 2 at least 8 padding bytes and
// a zero separator. The type-2 check runs in constant time with respect to
// the block's content (only the verdict and the data length come out).
Pkcs1Status pkcs1Unpad(const std::uint8_t* block, std::size_t len, Pkcs1Type type,
                       std::size_t* dataOffset, std::size_t* dataLen);

}  // namespace orvo::core
