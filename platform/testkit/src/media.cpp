/*
 * Finds test media under the folder SUITE_TESTMEDIA names, reads files whole, runs shell commands
 * for their standard output, and probes a video's first stream with ffprobe. probe_video turns
 * ffprobe's name=value lines into a Probed and keeps each result under a key of path, edit-list
 * choice, and the file's size and modification time, so probing an unchanged file again skips
 * ffprobe.
 */
#include "testkit/media.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

#include "testkit/process.h"

namespace testkit {

std::string media_dir() {
  const char* d = std::getenv("SUITE_TESTMEDIA");
  return d != nullptr ? d : "";
}

std::string media(const std::string& name) { return media_dir() + "/" + name; }

std::vector<unsigned char> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file gives an empty vector, not an error.
  return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string tool_output(const std::string& command, double bound_s) {
  Program p;
  p.argv = {"/bin/sh", "-c", command};
  p.bound_s = bound_s;
  // Only standard output comes back; exit status and standard error are dropped.
  return run(p).out;
}

Probed probe_video(const std::string& path, bool ignore_editlist) {
  static std::mutex lock;
  static std::map<std::string, Probed> kept;
  // A file written again under the same name is read again.
  struct stat st {};
  // For example, a.mp4 probed without ignoring edit lists, 1200 bytes long, keys as
  // "a.mp4\n0\n1200,<sec>.<nsec>"; a file that cannot be stat'ed keys with "none".
  const std::string key =
      path + (ignore_editlist ? "\n1\n" : "\n0\n") +
      (::stat(path.c_str(), &st) == 0 ? std::to_string(st.st_size) + "," + std::to_string(st.st_mtim.tv_sec) + "." +
                                            std::to_string(st.st_mtim.tv_nsec)
                                      : std::string("none"));
  {
    const std::lock_guard<std::mutex> hold(lock);
    const auto it = kept.find(key);
    // The lock is let go while ffprobe runs, so different files are probed at once; one key probed
    // twice at once is stored twice.
    if (it != kept.end()) return it->second;
  }
  const std::string text =
      tool_output(std::string("ffprobe -v error") + (ignore_editlist ? " -ignore_editlist 1" : "") +
                  " -count_frames -count_packets -select_streams v:0 -show_entries "
                  "stream=width,height,pix_fmt,profile,color_range,nb_read_frames,nb_read_packets:packet=pos,flags "
                  "-of default=nw=1 '" +
                  path + "'");
  Probed p;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq), value = line.substr(eq + 1);
    if (name == "width") p.width = std::atoi(value.c_str());
    if (name == "height") p.height = std::atoi(value.c_str());
    if (name == "pix_fmt") p.pix_fmt = value;
    if (name == "profile") p.profile = value;
    // "pc" is ffprobe's name for full range.
    if (name == "color_range") p.full_range = value == "pc";
    if (name == "nb_read_frames") p.pictures = std::atoi(value.c_str());
    if (name == "nb_read_packets") p.packets = std::atoi(value.c_str());
    // One flags line per packet: each packet whose flags hold D counts as discarded.
    if (name == "flags") p.discarded += value.find('D') != std::string::npos;
    // Positions ffprobe cannot give are kept as -1, so the vector keeps one entry per packet.
    if (name == "pos") p.positions.push_back(value == "N/A" ? -1 : std::atol(value.c_str()));
  }
  const std::lock_guard<std::mutex> hold(lock);
  kept[key] = p;
  return p;
}

}  // namespace testkit
