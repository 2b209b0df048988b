#include "store/brotli_decode.hpp"

#include <unistd.h>

#include <brotli/decode.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/disk.hpp"

namespace vdm {
inline namespace store {
namespace {

// Room a decoder's own blocks may take beside its ring buffer: its state and
// the code tables of a metablock, 256 trees of each kind at most.
constexpr std::uint64_t kTables = 3u << 20;
constexpr int kMaxWindowBits = 24;

// Bytes the decoders hold now and the most they held at once.
std::atomic<std::uint64_t> g_live{0};
std::atomic<std::uint64_t> g_peak{0};

// Each block carries its size in front, so what is freed is counted off.
constexpr std::size_t kHeader = 16;

void* counted_alloc(void*, std::size_t size) {
  auto* base = static_cast<unsigned char*>(page_alloc(size + kHeader));
  if (!base) return nullptr;
  *reinterpret_cast<std::size_t*>(base) = size;
  const std::uint64_t live = g_live += size;
  std::uint64_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return base + kHeader;
}

void counted_free(void*, void* p) {
  if (!p) return;
  auto* base = static_cast<unsigned char*>(p) - kHeader;
  g_live -= *reinterpret_cast<std::size_t*>(base);
  page_free(base);
}

// The decodes' share of the budget, handed out in the order they asked.
class Budget {
 public:
  void take(std::uint64_t charge) {
    std::unique_lock lk(mu_);
    const std::uint64_t ticket = next_++;
    turn_.wait(lk, [&] { return ticket == serving_ && held_ + charge <= kDecoderBudget; });
    held_ += charge;
    ++serving_;
    turn_.notify_all();
  }
  void give(std::uint64_t charge) {
    {
      std::lock_guard lk(mu_);
      held_ -= charge;
    }
    turn_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable turn_;
  std::uint64_t held_ = 0;
  std::uint64_t next_ = 0;     // the next ticket handed out
  std::uint64_t serving_ = 0;  // the ticket whose turn it is
};

Budget& budget() {
  static Budget* b = new Budget;  // never destroyed: detached tasks may outlive exit
  return *b;
}

// A share of the budget for as long as it lives.
class Share {
 public:
  explicit Share(std::uint64_t charge) : charge_(std::min(charge, kDecoderBudget)) {
    budget().take(charge_);
  }
  ~Share() { budget().give(charge_); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

 private:
  std::uint64_t charge_;
};

// The window the stream declares in its first bits; the decoder refuses
// what is not a valid header, so anything unreadable counts as the largest.
int stream_window_bits(int in) {
  unsigned char b = 0;
  ssize_t n;
  do n = ::pread(in, &b, 1, 0);
  while (n < 0 && errno == EINTR);
  if (n != 1) return 10;  // an empty stream fails before any table is made
  if ((b & 1) == 0) return 16;
  if (const int wide = (b >> 1) & 7) return 17 + wide;
  const int narrow = (b >> 4) & 7;
  if (narrow == 1) return kMaxWindowBits;  // the large-window mark: refused
  return narrow == 0 ? 17 : 8 + narrow;
}

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

std::string oversize_text(std::uint64_t declared) {
  return "brotli: conteudo maior que o tamanho declarado (" + std::to_string(declared) + ")";
}

std::string decode_stream(BrotliDecoderState* dec, int in, std::span<unsigned char> in_buf,
                          std::span<unsigned char> out, std::uint64_t declared_size,
                          const ContentSink& sink) {
  std::size_t avail_in = 0;
  const uint8_t* next_in = in_buf.data();
  std::uint64_t total = 0;
  for (;;) {
    std::size_t avail_out = out.size();
    uint8_t* next_out = out.data();
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(dec, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    std::size_t produced = out.size() - avail_out;
    total += produced;
    if (total > declared_size) return oversize_text(declared_size);
    if (produced > 0)
      if (auto err = sink(out.data(), produced); !err.empty()) return err;
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream are not content; the digest
        // decides whether what was decoded is the file.
        return {};
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT: {
        ssize_t n = read_retrying(in, in_buf.data(), in_buf.size());
        if (n < 0) return errno_message(errno);
        if (n == 0) return "brotli: fluxo incompleto";
        avail_in = static_cast<std::size_t>(n);
        next_in = in_buf.data();
        break;
      }
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::string("brotli: ") + BrotliDecoderErrorString(BrotliDecoderGetErrorCode(dec));
    }
  }
}

}  // namespace

std::uint64_t decoder_charge(int window_bits) {
  const std::uint64_t window = std::uint64_t{1} << std::clamp(window_bits, 10, kMaxWindowBits);
  return window + window / 2 + kTables;
}

std::string decode_brotli(int in, std::span<unsigned char> in_buf, std::span<unsigned char> out,
                          std::uint64_t declared_size, const ContentSink& sink) {
  Share share(decoder_charge(stream_window_bits(in)));
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> dec(
      BrotliDecoderCreateInstance(&counted_alloc, &counted_free, nullptr));
  if (!dec) return "brotli: sem memoria para o decodificador";
  return decode_stream(dec.get(), in, in_buf, out, declared_size, sink);
}

std::uint64_t decoder_memory_peak() { return g_peak.load(); }

void reset_decoder_memory_peak() { g_peak.store(g_live.load()); }

ssize_t read_retrying(int fd, unsigned char* buf, std::size_t len) {
  for (;;) {
    ssize_t n = ::read(fd, buf, len);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace store
}  // namespace vdm
