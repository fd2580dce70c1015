// Topology text, sizes, CPU lists and fault specifications.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <new>
#include <string>

#include "hxtopology/faults.h"
#include "hxtopology/gated_calls.h"
#include "hxtopology/topology.h"
#include "testkit/refuse_new.h"

namespace {

// The stand-in libraries register the calls they gate when they load; this
// test stands in for them with the few names it uses.
const hxcfg::GatedCalls kGatedCalls{{"hxMalloc", "hxFree", "tellisInit", "hxJpegDec", "hxVpudCtrl"}, {"hxVpudCtrl."}};

// Registers a name while every allocation fails, then looks it up; exits 0
// when the registration returned and the look-up says out of memory.
void register_without_memory() {
  {
    testkit::RefuseNew refuse;
    hxcfg::register_gated_calls({"aCallRegisteredWithoutMemory"});
  }
  try {
    (void)hxcfg::known_call("aCallRegisteredWithoutMemory");
  } catch (const std::bad_alloc&) {
    std::_Exit(0);
  }
  std::_Exit(1);
}

// A library that loads while memory runs short does not end the process: the
// names it could not register make a fault plan that names them fail as out
// of memory (in a child: the process's list stays incomplete).
TEST(GatedCallNames, RegistrationWithoutMemoryFailsTheLookUpLater) {
  EXPECT_EXIT(register_without_memory(), ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(hxcfg::known_call("hxMalloc"));
  EXPECT_FALSE(hxcfg::known_call("aCallRegisteredWithoutMemory"));
}

TEST(TopologyParse, SizesAndCpuLists) {
  uint64_t v = 0;
  EXPECT_TRUE(hxcfg::parse_size("16G", v));
  EXPECT_EQ(v, 16ull << 30);
  EXPECT_TRUE(hxcfg::parse_size("4096", v));
  EXPECT_EQ(v, 4096u);
  EXPECT_TRUE(hxcfg::parse_size("3MiB", v));
  EXPECT_EQ(v, 3u << 20);
  EXPECT_FALSE(hxcfg::parse_size("", v));
  EXPECT_FALSE(hxcfg::parse_size("G", v));
  EXPECT_FALSE(hxcfg::parse_size("99999999999999999999", v));
  EXPECT_FALSE(hxcfg::parse_size("20000000000T", v));
  std::vector<int> cpus;
  EXPECT_TRUE(hxcfg::parse_cpu_list("0-3,8,2", cpus));
  EXPECT_EQ(cpus, (std::vector<int>{0, 1, 2, 3, 8}));
  EXPECT_FALSE(hxcfg::parse_cpu_list("3-1", cpus));
  EXPECT_FALSE(hxcfg::parse_cpu_list("a", cpus));
  EXPECT_FALSE(hxcfg::parse_cpu_list("", cpus));
}

TEST(TopologyParse, DefaultsAndOverrides) {
  hxcfg::Topology t;
  std::string err;
  ASSERT_TRUE(hxcfg::parse_topology("# comment only\n", t, err)) << err;
  EXPECT_EQ(t.devices(), 4);
  EXPECT_EQ(t.memory[3], 16ull << 30);
  EXPECT_EQ(t.arch[0], "kv210");
  EXPECT_TRUE(t.pair(0, 3).present);
  EXPECT_EQ(t.pair(0, 3).type, 4u);
  EXPECT_FALSE(t.pair(2, 2).present);
  EXPECT_EQ(t.card_links[0][0].remote_card, 1);
  EXPECT_EQ(t.card_links[0][0].remote_link, 1u);
  EXPECT_EQ(t.card_links[3][2].remote_card, 2);
  EXPECT_EQ(t.card_links[3][2].remote_link, 3u);
  EXPECT_EQ(t.card_links[0][3].width, 0u);

  ASSERT_TRUE(hxcfg::parse_topology("link 0 1 5 2 nopeer\ndies 2\ncards 3\nolink 2 none\nlazy 2G\n", t, err)) << err;
  EXPECT_EQ(t.devices(), 6);
  EXPECT_EQ(t.pair(1, 0).type, 5u);
  EXPECT_EQ(t.pair(1, 0).hops, 2u);
  EXPECT_FALSE(t.pair(1, 0).peer);
  EXPECT_EQ(t.card_links[2][0].width, 0u);
  EXPECT_EQ(t.lazy_threshold, 2ull << 30);
  EXPECT_EQ(t.card_of(5), 2);
  EXPECT_EQ(t.die_of(5), 1);

  EXPECT_FALSE(hxcfg::parse_topology("cards 2\nlink 0 0 4 1 peer\n", t, err));
  EXPECT_EQ(err.rfind("line 2:", 0), 0u) << err;
  EXPECT_FALSE(hxcfg::parse_topology("olink 0 8 16 1\n", t, err));
  EXPECT_FALSE(hxcfg::parse_topology("cpus 0\n", t, err));
  EXPECT_FALSE(hxcfg::parse_topology("cards 65\n", t, err));
}

// Every default card link has its far end: the remote card's link at the
// remote position leads back. Past 8 cards there are not enough positions.
TEST(TopologyParse, DefaultCardLinksHaveTheirFarEnd) {
  for (int cards : {1, 2, 4, 8, 9, 10, 64}) {
    SCOPED_TRACE(cards);
    hxcfg::Topology t;
    std::string err;
    ASSERT_TRUE(hxcfg::parse_topology("cards " + std::to_string(cards) + "\n", t, err)) << err;
    int links = 0;
    for (int c = 0; c < cards; ++c) {
      for (int pos = 1; pos <= hxcfg::kCardLinks; ++pos) {
        const hxcfg::CardLink& l = t.card_links[c][pos - 1];
        if (l.remote_card < 0) continue;
        ++links;
        ASSERT_GE(l.remote_link, 1u);
        ASSERT_LE(l.remote_link, static_cast<uint32_t>(hxcfg::kCardLinks));
        const hxcfg::CardLink& back = t.card_links[l.remote_card][l.remote_link - 1];
        EXPECT_EQ(back.remote_card, c);
        EXPECT_EQ(back.remote_link, static_cast<uint32_t>(pos));
      }
    }
    const int meshed = std::min(cards, 8);
    EXPECT_EQ(links, meshed * (meshed - 1));
  }
}

TEST(Faults, CountsCallsCopiesAndKernels) {
  hxcfg::Faults f(999);
  std::string err;
  ASSERT_TRUE(f.parse("hxMalloc:2; after:5:9; corrupt:2:3; kernel:1:4", err)) << err;
  EXPECT_EQ(f.on_call("hxMalloc"), 0);
  EXPECT_EQ(f.on_call("hxFree"), 0);
  EXPECT_EQ(f.on_call("hxMalloc"), 999);
  EXPECT_EQ(f.on_call("hxMalloc"), 0);
  EXPECT_EQ(f.on_call("hxFree"), 0);
  EXPECT_EQ(f.on_call("hxFree"), 9);
  size_t w = 0;
  EXPECT_FALSE(f.on_copy(64, w));
  EXPECT_TRUE(f.on_copy(64, w));
  EXPECT_EQ(w, 3u);
  EXPECT_FALSE(f.on_copy(64, w));
  EXPECT_EQ(f.on_kernel(), 4);
  EXPECT_EQ(f.on_kernel(), 0);
  EXPECT_FALSE(f.parse("corrupt", err));
  EXPECT_FALSE(f.active());
  EXPECT_FALSE(f.parse("x:1:2:3", err));
  ASSERT_TRUE(f.parse("", err));
  EXPECT_FALSE(f.active());
}

TEST(Faults, ItemsThatCouldNeverFireAreRefused) {
  struct Row {
    const char* spec;
    bool ok;
  } rows[] = {
      {"hxMalloc:1:0", false},    // code 0 is success
      {"kernel:1:0", false},      //
      {"after:2:0", false},       //
      {"hxMaloc:1", false},       // no such call
      {"hxVpudCtrl.x:1", false},  //
      {"hxMalloc", false},        // malformed
      {"hxMalloc:a", false},      //
      {"corrupt:1:0", true},      // word 0 is a word
      {"hxVpudCtrl.14:1", true},  // one control code
      {"tellisInit:1;hxJpegDec:2:10007", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.spec);
    hxcfg::Faults f(999);
    std::string err;
    EXPECT_EQ(f.parse(r.spec, err), r.ok) << err;
    if (!r.ok) {
      EXPECT_FALSE(err.empty());
      EXPECT_FALSE(f.active());
    }
  }
}

TEST(Faults, NamesAreTheRegisteredOnes) {
  struct Row {
    const char* spec;
    bool ok;
  } before[] = {{"lateCall:1", false}, {"lateCtrl.3:1", false}},
    after[] = {{"lateCall:1", true},        {"lateCtrl.3:1", true}, {"lateCtrl.65535:1", true},
               {"lateCtrl.65536:1", false}, {"lateCtrl.:1", false}, {"lateCtrl:1", false}};
  auto check = [](const Row& r) {
    SCOPED_TRACE(r.spec);
    hxcfg::Faults f(999);
    std::string err;
    EXPECT_EQ(f.parse(r.spec, err), r.ok) << err;
    if (!r.ok) {
      EXPECT_NE(err.find("no call named"), std::string::npos) << err;
    }
  };
  for (const Row& r : before) check(r);
  hxcfg::register_gated_calls({"lateCall"}, {"lateCtrl."});
  for (const Row& r : after) check(r);
}

TEST(TopologyParse, ALineNamingAMissingDeviceSaysWhichOne) {
  struct Row {
    const char* text;
    const char* err;
  } rows[] = {
      {"cards 2\nlink 0 9 4 1 peer\n", "line 2: device 9 does not exist: the topology has devices 0 to 1"},
      {"cards 2\nlink 9 0 none\n", "line 2: device 9 does not exist: the topology has devices 0 to 1"},
      {"cards 2\ndies 2\nlink 0 4 none\n", "line 3: device 4 does not exist: the topology has devices 0 to 3"},
      {"memory 4 1G\n", "line 1: device 4 does not exist: the topology has devices 0 to 3"},
      {"arch 7 kv320\n", "line 1: device 7 does not exist: the topology has devices 0 to 3"},
      {"cpus 5 0\n", "line 1: device 5 does not exist: the topology has devices 0 to 3"},
      {"olink 4 1 16\n", "line 1: card 4 does not exist: the topology has cards 0 to 3"},
      {"olink 4 none\n", "line 1: card 4 does not exist: the topology has cards 0 to 3"},
      {"olink 0 1 16 4\n", "line 1: card 4 does not exist: the topology has cards 0 to 3"},
      // Lines of the wrong shape keep their grammar line.
      {"cards 2\nlink 0 0 4 1 peer\n", "line 2: link default|<a> <b> (<type> <hops> peer|nopeer | none)"},
      {"link 0 x 4 1 peer\n", "line 1: link default|<a> <b> (<type> <hops> peer|nopeer | none)"},
      {"memory 1 2 3\n", "line 1: memory [<device>] <size>"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    hxcfg::Topology t;
    std::string err;
    EXPECT_FALSE(hxcfg::parse_topology(r.text, t, err));
    EXPECT_EQ(err, r.err);
  }
}

// A file as other editors write it (a byte-order mark first, CR LF line
// ends) reads as its plain twin.
TEST(TopologyParse, TextFromOtherEditorsReadsAsItsPlainTwin) {
  const std::string plain =
      "cards 2  # two cards\ndies 2\n\nmemory 8G\narch 3 kv320\nlink 0 1 5 2 nopeer\ncpus 0 0\nolink 0 1 16 1 0 1\n"
      "lazy 1G\n";
  auto crlf = [](const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  const std::string bom = "\xEF\xBB\xBF";
  hxcfg::Topology want;
  std::string err;
  ASSERT_TRUE(hxcfg::parse_topology(plain, want, err)) << err;
  ASSERT_EQ(want.devices(), 4);
  struct Row {
    const char* name;
    std::string text;
  } rows[] = {
      {"plain", plain},
      {"a byte-order mark", bom + plain},
      {"CR LF line ends", crlf(plain)},
      {"both", bom + crlf(plain)},
      {"a byte-order mark before a comment", bom + "# made elsewhere\n" + plain},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    hxcfg::Topology t;
    ASSERT_TRUE(hxcfg::parse_topology(r.text, t, err)) << err;
    EXPECT_EQ(t.cards, want.cards);
    EXPECT_EQ(t.dies, want.dies);
    EXPECT_EQ(t.memory, want.memory);
    EXPECT_EQ(t.arch, want.arch);
    EXPECT_EQ(t.cpus, want.cpus);
    EXPECT_EQ(t.lazy_threshold, want.lazy_threshold);
    for (int a = 0; a < t.devices(); ++a)
      for (int b = 0; b < t.devices(); ++b) {
        EXPECT_EQ(t.pair(a, b).present, want.pair(a, b).present);
        EXPECT_EQ(t.pair(a, b).type, want.pair(a, b).type);
        EXPECT_EQ(t.pair(a, b).hops, want.pair(a, b).hops);
        EXPECT_EQ(t.pair(a, b).peer, want.pair(a, b).peer);
      }
    for (int c = 0; c < t.cards; ++c)
      for (int pos = 0; pos < hxcfg::kCardLinks; ++pos) {
        EXPECT_EQ(t.card_links[c][pos].width, want.card_links[c][pos].width);
        EXPECT_EQ(t.card_links[c][pos].remote_card, want.card_links[c][pos].remote_card);
        EXPECT_EQ(t.card_links[c][pos].remote_die, want.card_links[c][pos].remote_die);
        EXPECT_EQ(t.card_links[c][pos].remote_link, want.card_links[c][pos].remote_link);
      }
  }
  // The mark counts only where the file begins; elsewhere it is text of a key.
  hxcfg::Topology t;
  EXPECT_FALSE(hxcfg::parse_topology("cards 2\n" + bom + "dies 2\n", t, err));
  EXPECT_EQ(err, "line 2: unknown key '" + bom + "dies'");
  EXPECT_EQ(want.arch[3], "kv320");  // the CR is no part of the last token
  hxcfg::Topology w;
  ASSERT_TRUE(hxcfg::parse_topology(crlf("arch 3 kv320\n"), w, err)) << err;
  EXPECT_EQ(w.arch[3], "kv320");
}

// The device limit names the line that passed it.
TEST(TopologyParse, DeviceLimit) {
  struct Row {
    const char* text;
    const char* err;  // "": taken
  } rows[] = {
      {"cards 64\ndies 4\n", ""},
      {"dies 64\n", ""},
      {"cards 40\ndies 25\n", "line 2: more than 256 devices (40 cards of 25 dies make 1000)"},
      {"dies 25\n# cards next\ncards 40\nmemory 1G\n", "line 3: more than 256 devices (40 cards of 25 dies make 1000)"},
      {"cards 64\ndies 64\ncards 1\n", ""},
      {"cards 43\ndies 6\nlink 0 1 none\n", "line 2: more than 256 devices (43 cards of 6 dies make 258)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    hxcfg::Topology t;
    std::string err;
    EXPECT_EQ(hxcfg::parse_topology(r.text, t, err), !*r.err) << err;
    EXPECT_EQ(err, r.err);
  }
}

// A file of this test's own, removed when it goes.
struct TempFile {
  std::string path = ::testing::TempDir() + "hxtopology_XXXXXX";
  TempFile() {
    const int fd = mkstemp(path.data());
    if (fd >= 0) close(fd);
  }
  ~TempFile() { std::remove(path.c_str()); }
  void write(const std::string& text) const {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
};

// The runtime and tellis each load the topology: both loads of one process
// see the first one's topology, whatever the file is and whatever it does
// in between.
TEST(TopologyFile, OneTopologyPerProcessWhateverTheFileIs) {
  struct Row {
    const char* name;
    int cards;        // both loads: this many cards, or 0: both refused
    const char* err;  // the refusal
  };
  const Row rows[] = {
      {"a file by its path, rewritten between the loads", 2, ""},
      {"the file through a pipe", 3, ""},
      {"a device that never ends", 0, "more than 16 MiB, not a topology file"},
      {"a directory", 0, "is a directory, not a topology file"},
      {"a file that is not there", 0, "cannot open (No such file or directory)"},
  };
  TempFile file;
  file.write("cards 2\n");
  TempFile gone;
  std::remove(gone.path.c_str());
  int pipe_fds[2] = {-1, -1};
  ASSERT_EQ(pipe(pipe_fds), 0);
  ASSERT_EQ(::write(pipe_fds[1], "cards 3\n", 8), 8);
  close(pipe_fds[1]);
  const std::string paths[] = {file.path, "/dev/fd/" + std::to_string(pipe_fds[0]), "/dev/zero", "/tmp", gone.path};
  for (size_t k = 0; k < std::size(rows); ++k) {
    const Row& r = rows[k];
    SCOPED_TRACE(r.name);
    for (int load = 0; load < 2; ++load) {
      SCOPED_TRACE(load == 0 ? "first load" : "second load");
      hxcfg::Topology t;
      std::string err;
      const bool ok = hxcfg::load_topology_file(paths[k], t, err);
      EXPECT_EQ(ok, r.cards > 0) << err;
      if (ok) {
        EXPECT_EQ(t.cards, r.cards);
        EXPECT_EQ(t.source, paths[k]);
      } else {
        EXPECT_EQ(err, paths[k] + ": " + r.err);
      }
      if (k == 0) file.write("cards 5\n");  // what the second load must not see
    }
  }
  close(pipe_fds[0]);
}

}  // namespace
