// physpoke core: option parsing, the page-by-page walk over the memory
// device, and the read, write and character-dump access families.
#include "physpoke.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace physpoke {
namespace {

constexpr const char* kVersion = "1.2.0";
constexpr const char* kOptions = "hcdfrw:a:p:b:n:+:";

// ---------------------------------------------------------------------------
// Output: everything the program prints goes through one buffer to the output
// descriptor; character dumps bypass it, after flushing what came before.

bool write_all(int fd, const void* data, size_t len) {
  auto* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t w = ::write(fd, p, len);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    len -= static_cast<size_t>(w);
  }
  return true;
}

class Out {
 public:
  static constexpr size_t kSize = 1 << 16;
  // Longest hex line: address column and sixteen byte units.
  static constexpr size_t kMaxLine = 2 + 16 + 2 + 16 * 3 + 1;

  explicit Out(int fd) : fd_(fd) {}
  ~Out() { flush(); }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  void print(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    char small[512];
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n > 0 && static_cast<size_t>(n) < sizeof small) {
      put(small, static_cast<size_t>(n));
    } else if (n > 0) {
      // Long user text (a program name or an option argument).
      auto* text = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
      if (text != nullptr) {
        std::vsnprintf(text, static_cast<size_t>(n) + 1, fmt, ap2);
        put(text, static_cast<size_t>(n));
        std::free(text);
      }
    }
    va_end(ap2);
  }

  void put(const char* p, size_t n) {
    if (kSize - len_ < n) flush();
    if (n >= kSize) {
      write_all(fd_, p, n);
      return;
    }
    std::memcpy(buf_ + len_, p, n);
    len_ += n;
  }

  // Room for at least `n` bytes; hand the end back through commit().
  char* reserve(size_t n) {
    if (kSize - len_ < n) flush();
    return buf_ + len_;
  }
  void commit(char* end) { len_ = static_cast<size_t>(end - buf_); }

  void raw(const void* p, size_t n) {
    flush();
    write_all(fd_, p, n);
  }

  void flush() {
    if (len_ > 0) write_all(fd_, buf_, len_);
    len_ = 0;
  }

 private:
  int fd_;
  size_t len_ = 0;
  char buf_[kSize];
};

struct HexPairs {
  char p[256][2];
  constexpr HexPairs() : p() {
    const char* digits = "0123456789abcdef";
    for (int i = 0; i < 256; ++i) {
      p[i][0] = digits[i >> 4];
      p[i][1] = digits[i & 15];
    }
  }
};
constexpr HexPairs kHex;

template <int Bytes>
inline char* put_hex(char* w, uint64_t v) {
  for (int b = Bytes - 1; b >= 0; --b) {
    const char* pair = kHex.p[(v >> (8 * b)) & 0xff];
    w[0] = pair[0];
    w[1] = pair[1];
    w += 2;
  }
  return w;
}

void show_help(Out& out, const char* prog) {
  out.print("VERSION: %s\n", kVersion);
  out.print("Read and write system physical addresses.\n");
  out.print("Usage: %s [OPTION]... [VALUE]...\n", prog);
  out.print("e.g. %s -a 0x100000000 -n 0x10\n", prog);
  out.print("     %s -a 0x100000000 -w 0x5a -b 8\n", prog);
  out.print("List information about the options.\n");
  out.print("    -h,--help.\n");
  out.print("    -r,--write random data.\n");
  out.print("    -w,--write val,hex, default is read.\n");
  out.print("    -c,--output in character format.\n");
  out.print("    -a,--system physical address, hex.\n");
  out.print("    -b,--bits(8 32 64), default 32bit.\n");
  out.print("    -n,--read/write number, hex, default 0x01.\n");
  out.print("    -+,--addr will plus the val, hex, default 0.\n");
  out.print("    -f,--addr will be fixed and not incremented.\n");
  out.print("    -p,--dump addr for hexdata.\n");
  out.print("\n");
}

void show_unknown(Out& out) {
  out.print("\tunknown option\n");
  out.print("\t\t-h for help\n");
}

// A whole argument read as one number: no sign, no blanks, nothing after it.
// kTooBig is such a number past 64 bits: a number all the same, not text.
enum class Number { kOk, kText, kTooBig };

Number read_number(const char* s, int base, uint64_t* value) {
  if (s == nullptr) return Number::kText;
  unsigned char first = static_cast<unsigned char>(s[0]);
  if (base == 16 ? !std::isxdigit(first) : !std::isdigit(first)) return Number::kText;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s, &end, base);
  if (end == s || *end != '\0') return Number::kText;
  if (errno == ERANGE) return Number::kTooBig;
  *value = v;
  return Number::kOk;
}

// A number that fits `max`: kOk; one past it: kTooBig; text stays kText.
Number read_number(const char* s, int base, uint64_t max, uint64_t* value) {
  uint64_t v = 0;
  Number n = read_number(s, base, &v);
  if (n == Number::kOk && v > max) return Number::kTooBig;
  if (n == Number::kOk) *value = v;
  return n;
}

// Adds an -a or -+ value to the address; false when the sum needs more
// than 64 bits (it would wrap round to a low address).
bool add_address(uint64_t& address, uint64_t v) {
  if (v > ~0ull - address) return false;
  address += v;
  return true;
}

// ---------------------------------------------------------------------------
// The run: options, checks, and the walk over one page at a time.

struct Options {
  uint64_t address = 0;
  int bits = 32;
  uint32_t count = 1;
  bool write_mode = false;
  bool char_mode = false;
  int fix_flag = 0;
  int random_flag = 0;
  int debug = 0;
  uint64_t wval = 0;
  uint64_t printaddr = ~0ull;
};

enum class Parse { kRun, kExitOk, kExitFail };

Parse parse_options(int argc, char** argv, const Target& t, Options& o, Out& out) {
  optind = 0;  // full re-initialisation, so the core can run more than once
  int c;
  // A refused option's text: "invalid addr:0x20" and the like.
  auto refuse = [&](const char* field) {
    out.print("invalid %s:%s\n", field, optarg);
    return Parse::kExitFail;
  };
  while ((c = getopt(argc, argv, kOptions)) != -1) {
    uint64_t v = 0;
    switch (c) {
      case 'a':
        if (read_number(optarg, 16, &v) != Number::kOk || !add_address(o.address, v)) return refuse("addr");
        break;
      case '+': {
        // Text that is no number is ignored; a number is added or refused.
        Number n = read_number(optarg, 16, &v);
        if (n == Number::kTooBig || (n == Number::kOk && !add_address(o.address, v))) return refuse("addr");
        break;
      }
      case 'b': {
        Number n = read_number(optarg, 10, 0x7fffffffu, &v);
        if (n == Number::kTooBig) return refuse("bits");
        if (n == Number::kOk) o.bits = static_cast<int>(v);
        // A unit must fit in one page mapping, or the page walk could never
        // make progress.
        bool pow2 = o.bits >= 8 && (o.bits & (o.bits - 1)) == 0;
        bool fits = t.page_size <= 0 || o.bits / 8 <= t.page_size;
        if (!pow2 || !fits) {
          out.print("invalid bits:%d\n", o.bits);
          return Parse::kExitFail;
        }
        break;
      }
      case 'n': {
        Number n = read_number(optarg, 16, 0xffffffffu, &v);
        if (n == Number::kTooBig) return refuse("count");
        if (n == Number::kOk) o.count = static_cast<uint32_t>(v);
        break;
      }
      case 'w':
        // A mistyped value must not be stored into memory as something else.
        if (read_number(optarg, 16, &v) != Number::kOk) return refuse("value");
        o.wval = v;
        o.write_mode = true;
        break;
      case 'r':
        o.write_mode = true;
        o.random_flag = 1;
        break;
      case 'c':
        o.char_mode = true;
        break;
      case 'f':
        o.fix_flag = 1;
        break;
      case 'p': {
        Number n = read_number(optarg, 16, &v);
        if (n == Number::kTooBig) return refuse("dumpaddr");
        if (n == Number::kOk) o.printaddr = v;
        break;
      }
      case 'd':
        o.debug = 1;
        break;
      case 'h':
        show_help(out, argv[0]);
        return Parse::kExitOk;
      default:
        show_unknown(out);
        return Parse::kExitFail;
    }
  }
  return Parse::kRun;
}

// Hex lines of 16 bytes; every chunk starts a new line.
template <typename T>
void read_units(Out& out, const unsigned char* base, uint32_t n, bool fix, uint64_t& printaddr) {
  constexpr uint32_t kPerLine = 16 / sizeof(T);
  const volatile T* unit = reinterpret_cast<const volatile T*>(base);
  uint32_t i = 0;
  while (i < n) {
    char* w = out.reserve(Out::kMaxLine);
    if (static_cast<int64_t>(printaddr) >= 0) {
      *w++ = '0';
      *w++ = 'x';
      w = put_hex<8>(w, printaddr);
      *w++ = ':';
      *w++ = ' ';
      printaddr += 16;
    }
    uint32_t end = n - i < kPerLine ? n : i + kPerLine;
    if (fix) {
      for (; i < end; ++i) {
        w = put_hex<sizeof(T)>(w, unit[0]);
        *w++ = ' ';
      }
    } else {
      for (; i < end; ++i) {
        w = put_hex<sizeof(T)>(w, unit[i]);
        *w++ = ' ';
      }
    }
    *w++ = '\n';
    out.commit(w);
  }
}

bool read_full(int fd, void* data, size_t len) {
  auto* p = static_cast<unsigned char*>(data);
  while (len > 0) {
    ssize_t r = ::read(fd, p, len);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    len -= static_cast<size_t>(r);
  }
  return true;
}

// Stores the low bits of wval, or of a fresh random value per unit.
template <typename T>
bool write_units(unsigned char* base, uint32_t n, Options& o, int random_fd) {
  volatile T* unit = reinterpret_cast<volatile T*>(base);
  for (uint32_t i = 0; i < n; ++i) {
    if (o.random_flag) {
      T r;
      if (!read_full(random_fd, &r, sizeof r)) return false;
      uint64_t low = sizeof(T) == 8 ? ~0ull : (1ull << (8 * sizeof(T))) - 1;
      o.wval = (o.wval & ~low) | static_cast<uint64_t>(r);
    }
    unit[o.fix_flag ? 0 : i] = static_cast<T>(o.wval);
  }
  return true;
}

// Raw bytes to the output descriptor. Width 8 takes `n` bytes straight from
// the mapping; width 32 takes them from whole 32-bit loads.
void char_dump(Out& out, const unsigned char* base, uint32_t n, int bits, bool fix) {
  if (bits == 8 && !fix) {
    out.raw(base, n);
    return;
  }
  if (bits != 8 && bits != 32) return;
  out.flush();
  unsigned char buf[4096];
  size_t len = 0;
  auto emit = [&](const void* p, size_t k) {
    if (sizeof buf - len < k) {
      out.raw(buf, len);
      len = 0;
    }
    std::memcpy(buf + len, p, k);
    len += k;
  };
  if (bits == 8) {
    const volatile unsigned char* byte = base;
    for (uint32_t i = 0; i < n; ++i) {
      unsigned char b = *byte;
      emit(&b, 1);
    }
  } else {
    const volatile uint32_t* word = reinterpret_cast<const volatile uint32_t*>(base);
    uint32_t words = n / 4;
    for (uint32_t i = 0; i < words; ++i) {
      uint32_t v = word[fix ? 0 : i];
      emit(&v, 4);
    }
    if (n % 4 != 0) {
      uint32_t v = word[fix ? 0 : words];
      emit(&v, n % 4);
    }
  }
  if (len > 0) out.raw(buf, len);
}

void describe(Out& out, const Options& o) {
  auto addr = static_cast<unsigned long long>(o.address);
  if (o.write_mode && o.random_flag) {
    out.print("<w %d> addr:0x%llx value:random count:0x%x\n", o.bits, addr, o.count);
  } else if (o.write_mode) {
    out.print("<w %d> addr:0x%llx value:0x%llx count:0x%x\n", o.bits, addr, static_cast<unsigned long long>(o.wval),
              o.count);
  } else if (o.char_mode) {
    out.print("dump 0x%x chars from 0x%llx\n", o.count, addr);
  } else {
    out.print("<r %d> addr:0x%llx dumpaddr:0x%llx count:0x%x\n", o.bits, addr,
              static_cast<unsigned long long>(o.printaddr), o.count);
  }
}

// Serves one chunk of n units in one page mapping; false ends the run.
bool serve(Out& out, unsigned char* p, uint32_t n, Options& o, const Target& t) {
  bool fix = o.fix_flag != 0;
  if (o.write_mode) {
    int random_fd = -1;
    if (o.random_flag) {
      random_fd = ::open(t.random_path, O_RDONLY | O_CLOEXEC);
      if (random_fd < 0) {
        out.print("failed to open %s\n", t.random_path);
        return false;
      }
    }
    bool ok;
    switch (o.bits) {
      case 64:
        ok = write_units<uint64_t>(p, n, o, random_fd);
        break;
      case 16:
        ok = write_units<uint16_t>(p, n, o, random_fd);
        break;
      case 8:
        ok = write_units<uint8_t>(p, n, o, random_fd);
        break;
      default:
        ok = write_units<uint32_t>(p, n, o, random_fd);
        break;
    }
    if (random_fd >= 0) ::close(random_fd);
    if (!ok) out.print("failed to read %s\n", t.random_path);
    return ok;
  }
  if (o.char_mode) {
    char_dump(out, p, n, o.bits, fix);
    return true;
  }
  switch (o.bits) {
    case 64:
      read_units<uint64_t>(out, p, n, fix, o.printaddr);
      break;
    case 16:
      read_units<uint16_t>(out, p, n, fix, o.printaddr);
      break;
    case 8:
      read_units<uint8_t>(out, p, n, fix, o.printaddr);
      break;
    default:
      read_units<uint32_t>(out, p, n, fix, o.printaddr);
      break;
  }
  return true;
}

// Bytes from the start address that a whole walk of o.count units loads or
// stores. Chunks follow each other without gaps, so the span is the sum of
// theirs: a unit per step, or with -f the one unit at the start address. A
// 32-bit character dump of n bytes loads whole words, the last one too.
uint64_t walk_span(const Options& o, uint64_t step) {
  const uint64_t unit = static_cast<uint64_t>(o.bits / 8);
  if (o.fix_flag) return unit;
  const uint64_t count = o.count;
  if (step == 1 && unit == 4) return (count + 3) / 4 * 4;
  return count * step;
}

}  // namespace

int run(int argc, char** argv, const Target& t) {
  Out out(t.out_fd);
  if (argc < 2) {
    show_unknown(out);
    return -1;
  }
  Options o;
  switch (parse_options(argc, argv, t, o, out)) {
    case Parse::kExitOk:
      return 0;
    case Parse::kExitFail:
      return -1;
    case Parse::kRun:
      break;
  }

  if (o.address % static_cast<uint64_t>(o.bits / 8) != 0) {
    out.print("addr:0x%llx is not bits:%d align\n", static_cast<unsigned long long>(o.address), o.bits);
    return -1;
  }
  if (o.debug) describe(out, o);

  if (t.page_size <= 0) {
    out.print("failed to get page size,  %s\n", std::strerror(t.page_size_error));
    return -1;
  }
  const uint64_t page = static_cast<uint64_t>(t.page_size);

  int fd = ::open(t.mem_path, O_RDWR | O_SYNC | O_CLOEXEC);
  if (fd < 0) {
    out.print("failed to open %s\n", t.mem_path);
    return -1;
  }
  // A regular file stands for memory (the image driver): bytes past its end
  // have no page behind them, and touching one would end the program with
  // SIGBUS. The whole walk is checked before the first mapping, so a refused
  // access leaves every byte of the image as it was.
  struct stat st {};
  const bool image = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const uint64_t image_size = image ? static_cast<uint64_t>(st.st_size) : 0;

  // A character dump of 32-bit width counts bytes, so its page cut and
  // address step count bytes too and the dump stays contiguous.
  const bool char_words = o.char_mode && !o.write_mode && o.bits == 32;
  const uint64_t step = char_words ? 1 : static_cast<uint64_t>(o.bits / 8);
  if (image && o.count != 0) {
    const uint64_t span = walk_span(o, step);
    if (o.address > image_size || span > image_size - o.address) {
      // The message names the first page the walk could not serve.
      const uint64_t first = std::max(o.address, image_size);
      out.print("failed to mmap:0x%llx (beyond the end of the image, 0x%llx bytes)\n",
                static_cast<unsigned long long>(first - first % page), static_cast<unsigned long long>(image_size));
      ::close(fd);
      return -1;
    }
  }
  int status = 0;
  while (o.count != 0) {
    uint32_t n = o.count;
    uint64_t offset = o.address % page;
    if (!o.fix_flag) {
      uint64_t left = page - offset;
      if (static_cast<uint64_t>(n) * step > left) n = static_cast<uint32_t>(left / step);
    }
    uint64_t base = o.address - offset;
    void* map = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(base));
    if (map == MAP_FAILED) {
      out.print("failed to mmap:0x%llx\n", static_cast<unsigned long long>(base));
      status = -1;
      break;
    }
    bool ok = serve(out, static_cast<unsigned char*>(map) + offset, n, o, t);
    ::munmap(map, page);
    if (!ok) {
      status = -1;
      break;
    }
    if (!o.fix_flag) o.address += step * n;
    o.count -= n;
  }
  ::close(fd);
  return status;
}

}  // namespace physpoke
