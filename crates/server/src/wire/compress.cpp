/*
 * Compresses whole bodies in one call and decodes them in rounds. compress and decode pick a
 * routine by coding; identity leaves the switch for a plain copy. Both decoders grow their output
 * by what room_for grants, trim it to what was written, and stop once it passes the limit. Library
 * state lives within one call.
 */
#include "wire/compress.hpp"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

namespace server {
namespace {

constexpr std::size_t kChunk = std::size_t{64} << 10;
constexpr int kGzipWindow = 15 + 16;  // deflate's largest window, with gzip's header

// How much more a decoding of `made` bytes so far may write: a chunk, and
// never more than one byte past `limit`, which tells that it passed it.
// REQUIRES: made <= limit.
std::size_t room_for(std::size_t made, std::size_t limit) {
  // The extra byte tells a body of exactly `limit` bytes from a longer one. With a limit of 65536
  // the first round gets 65536 bytes and the second 0 + 1 = 1; if that byte is written, the body
  // is too large.
  return limit - made < kChunk ? limit - made + 1 : kChunk;
}

std::string gzip(std::string_view body, int level) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
  // Owns no memory, only the duty to call deflateEnd, so zlib's state is freed on each way out, a
  // throw included.
  const std::unique_ptr<z_stream, int (*)(z_stream*)> end(&stream, deflateEnd);
  // Sized for the worst case, so that a single deflate with Z_FINISH can end the stream.
  std::string out(deflateBound(&stream, static_cast<uLong>(body.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::bad_alloc();  // within the bound
  out.resize(stream.total_out);
  return out;
}

std::string zstd(std::string_view body, int level) {
  std::string out(ZSTD_compressBound(body.size()), '\0');
  const std::size_t made = ZSTD_compress(out.data(), out.size(), body.data(), body.size(), level);
  if (ZSTD_isError(made) != 0) throw std::bad_alloc();  // within the bound: only memory fails
  out.resize(made);
  return out;
}

std::expected<std::string, DecodeError> gunzip(std::string_view body, std::size_t limit) {
  z_stream stream{};
  if (inflateInit2(&stream, kGzipWindow) != Z_OK) throw std::bad_alloc();
  const std::unique_ptr<z_stream, int (*)(z_stream*)> end(&stream, inflateEnd);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  std::string out;
  for (;;) {
    const std::size_t room = room_for(out.size(), limit);
    const std::size_t at = out.size();
    out.resize(at + room);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + at);
    stream.avail_out = static_cast<uInt>(room);
    const int step = inflate(&stream, Z_NO_FLUSH);
    out.resize(at + room - stream.avail_out);
    if (out.size() > limit) return std::unexpected(DecodeError::too_large);
    if (step == Z_STREAM_END) {
      // Input left after the trailer, a second gzip member included, refuses the body.
      if (stream.avail_in != 0) return std::unexpected(DecodeError::malformed);
      return out;
    }
    if (step == Z_MEM_ERROR) throw std::bad_alloc();
    if (step != Z_OK) return std::unexpected(DecodeError::malformed);
    // Input used up with output room to spare means nothing more can come. With the room full,
    // zlib may still hold output, so another round runs; if it has none, inflate returns
    // Z_BUF_ERROR, refused above.
    if (stream.avail_in == 0 && stream.avail_out != 0) {
      return std::unexpected(DecodeError::malformed);  // cut short
    }
  }
}

std::expected<std::string, DecodeError> unzstd(std::string_view body, std::size_t limit) {
  const std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> context(ZSTD_createDCtx(),
                                                                        ZSTD_freeDCtx);
  if (!context) throw std::bad_alloc();
  ZSTD_inBuffer in{body.data(), body.size(), 0};
  std::string out;
  std::size_t left = 1;  // nonzero while a frame is unfinished
  // Input may remain after a frame ends, and a next frame is then decoded onto the same output; or
  // the input may be used up while the decoder still holds bytes. An empty body enters once, as
  // `left` starts at 1, and is refused as cut short.
  while (in.pos < in.size || left != 0) {
    const std::size_t room = room_for(out.size(), limit);
    const std::size_t at = out.size();
    out.resize(at + room);
    ZSTD_outBuffer buffer{out.data() + at, room, 0};
    left = ZSTD_decompressStream(context.get(), &buffer, &in);
    out.resize(at + buffer.pos);
    if (ZSTD_isError(left) != 0) return std::unexpected(DecodeError::malformed);
    if (out.size() > limit) return std::unexpected(DecodeError::too_large);
    if (in.pos == in.size && left != 0 && buffer.pos < room) {
      return std::unexpected(DecodeError::malformed);  // cut short
    }
  }
  return out;
}

}  // namespace

std::string compress(Coding coding, std::string_view body, const Compression& compression) {
  switch (coding) {
    case Coding::gzip:
      return gzip(body, compression.gzip_level);
    case Coding::zstd:
      return zstd(body, compression.zstd_level);
    case Coding::identity:
      break;
  }
  return std::string(body);
}

std::expected<std::string, DecodeError> decode(Coding coding, std::string_view body,
                                               std::size_t limit) {
  switch (coding) {
    case Coding::gzip:
      return gunzip(body, limit);
    case Coding::zstd:
      return unzstd(body, limit);
    case Coding::identity:
      break;
  }
  // Checked before the copy; exactly `limit` bytes pass.
  if (body.size() > limit) return std::unexpected(DecodeError::too_large);
  return std::string(body);
}

}  // namespace server
