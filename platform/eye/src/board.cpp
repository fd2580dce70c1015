/*
 * Keeps the board's words and runs every driver access through one fixed path. Words holds one
 * slot per register of the built-in map, indexed by the register's position in its register array,
 * plus a sparse map for all other addresses; Words::reset must run before any get or set, since
 * only it sizes that array. Board guards all of its state with one mutex and handles each driver
 * access in this order: check_faults (count, nth fault, address fault, strict check), then the
 * masked store or the read, then the behaviour hook, then the trace entry. An access that faults
 * is therefore counted but leaves the words and the trace as they were.
 */
#include "eyeboard/board.hpp"

#include <cstdio>

#include "phymap/phymap.hpp"

namespace eyeboard {
namespace {

// Every register index in this file refers to this one map instance.
const phymap::PhyMap& phy() { return phymap::PhyMap::builtin(); }

// The pointer subtraction requires reg to point into the vector returned by registers() of the
// built-in map.
std::size_t reg_index(const phymap::MapRegister* reg) {
  return static_cast<std::size_t>(reg - phy().registers().data());
}

// "%04x" pads to at least four digits, so 0x10 prints as "0x0010"; 24 bytes hold "0x" plus eight
// digits with room to spare.
std::string hex(std::uint32_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%04x", v);
  return buf;
}

}  // namespace

// A lookup outside the map does not insert into extra_, so reads never grow it.
std::uint16_t Words::get(std::uint32_t address) const {
  if (const auto* reg = phy().register_at(address)) return words_[reg_index(reg)];
  const auto it = extra_.find(address);
  return it == extra_.end() ? 0 : it->second;
}

void Words::set(std::uint32_t address, std::uint16_t value) {
  if (const auto* reg = phy().register_at(address)) {
    words_[reg_index(reg)] = value;
  } else {
    extra_[address] = value;
  }
}

// keep holds the bits that driver writes cannot change. With a writable mask of 0x003f, a stored
// 0x0000 and a write of 0xffff, the result is 0x003f. Outside the map keep is 0, so the written
// word replaces the old one.
void Words::write_masked(std::uint32_t address, std::uint16_t value) {
  const std::uint16_t keep = static_cast<std::uint16_t>(~writable_mask(address));
  set(address, static_cast<std::uint16_t>((get(address) & keep) | (value & ~keep)));
}

bool Words::in_map(std::uint32_t address) const { return phy().register_at(address) != nullptr; }

std::uint16_t Words::writable_mask(std::uint32_t address) const {
  if (const auto* reg = phy().register_at(address)) return reg->writable_mask;
  return 0xffff;
}

// Resizing and then overwriting every slot gives the same result whether or not words_ was already
// filled.
void Words::reset() {
  const auto& regs = phy().registers();
  words_.resize(regs.size());
  for (std::size_t i = 0; i < regs.size(); ++i) words_[i] = regs[i].reset_word;
  extra_.clear();
}

// on_reset runs after words_.reset(), so a model sees reset values and can override them.
Board::Board(std::shared_ptr<Behaviour> behaviour, bool strict) : behaviour_(std::move(behaviour)), strict_(strict) {
  words_.reset();
  if (behaviour_) behaviour_->on_reset(words_);
}

// The count grows before any check, so failed accesses count too. With nth = 2, the first access
// brings the countdown to 1 and the second throws and clears it. The nth fault is checked first:
// when it fires, no other check runs. Once it has counted down, it stays counted even if an
// address fault or the strict check then throws.
void Board::check_faults(char kind, std::uint32_t address) {
  ++count_;
  if (nth_fault_) {
    if (nth_fault_->first <= 1) {
      std::string msg = std::move(nth_fault_->second);
      nth_fault_.reset();
      throw BoardFault(msg);
    }
    --nth_fault_->first;
  }
  const auto it = address_faults_.find(address);
  // A fault fires only when the access kind character appears in its kinds string.
  if (it != address_faults_.end() && it->second.kinds.find(kind) != std::string::npos) {
    throw BoardFault(it->second.message);
  }
  if (strict_ && !words_.in_map(address)) {
    throw BoardFault(std::string("no register at address ") + hex(address));
  }
}

// The trace records the data as written, not the word stored after masking or after the hook. If
// on_write throws, the store has already happened but no trace entry is added.
void Board::writereg(std::uint32_t address, std::uint16_t data) {
  std::lock_guard<std::mutex> lock(mu_);
  check_faults('W', address);
  words_.write_masked(address, data);
  const std::uint16_t stored = words_.get(address);
  if (behaviour_) behaviour_->on_write(words_, address, data, stored);
  if (tracing_) trace_.push_back(Access{'W', address, data});
}

// In no-read-back mode the stored word and on_read are skipped entirely; the trace records the
// value actually returned.
std::uint16_t Board::readreg(std::uint32_t address) {
  std::lock_guard<std::mutex> lock(mu_);
  check_faults('R', address);
  std::uint16_t value;
  if (no_readback_) {
    value = readback_value_;
  } else {
    value = words_.get(address);
    if (behaviour_) behaviour_->on_read(words_, address, value);
  }
  if (tracing_) trace_.push_back(Access{'R', address, value});
  return value;
}

// peek and poke take only the lock. poke uses set, so it also changes read-only bits.
std::uint16_t Board::peek(std::uint32_t address) const {
  std::lock_guard<std::mutex> lock(mu_);
  return words_.get(address);
}

void Board::poke(std::uint32_t address, std::uint16_t value) {
  std::lock_guard<std::mutex> lock(mu_);
  words_.set(address, value);
}

// This takes no lock, because it consults only the built-in map and no board state.
bool Board::known(std::uint32_t address) const { return words_.in_map(address); }

// The trace, access count, faults and read-back settings survive a reset.
void Board::reset() {
  std::lock_guard<std::mutex> lock(mu_);
  words_.reset();
  if (behaviour_) behaviour_->on_reset(words_);
}

std::vector<Access> Board::trace() const {
  std::lock_guard<std::mutex> lock(mu_);
  return trace_;
}

void Board::clear_trace() {
  std::lock_guard<std::mutex> lock(mu_);
  trace_.clear();
}

void Board::set_tracing(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  tracing_ = on;
}

bool Board::tracing() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tracing_;
}

std::uint64_t Board::access_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return count_;
}

// nth = 0 cancels the countdown; any other value replaces a pending one.
void Board::fail_on_access(std::uint64_t nth, std::string message) {
  std::lock_guard<std::mutex> lock(mu_);
  if (nth == 0) {
    nth_fault_.reset();
  } else {
    nth_fault_.emplace(nth, std::move(message));
  }
}

// Kinds are checked before the lock is taken: an empty string is rejected, and repeats such as
// "RRW" are accepted. A new fault replaces any existing one for the same address.
void Board::fail_on_address(std::uint32_t address, std::string kinds, std::string message) {
  for (char c : kinds) {
    if (c != 'R' && c != 'W') throw std::invalid_argument("access kinds must be made of 'R' and 'W'");
  }
  if (kinds.empty()) throw std::invalid_argument("access kinds must be made of 'R' and 'W'");
  std::lock_guard<std::mutex> lock(mu_);
  address_faults_[address] = AddressFault{std::move(kinds), std::move(message)};
}

// No-read-back mode is not a fault and stays as it is.
void Board::clear_faults() {
  std::lock_guard<std::mutex> lock(mu_);
  nth_fault_.reset();
  address_faults_.clear();
}

void Board::set_no_readback(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  no_readback_ = on;
}

bool Board::no_readback() const {
  std::lock_guard<std::mutex> lock(mu_);
  return no_readback_;
}

void Board::set_readback_value(std::uint16_t value) {
  std::lock_guard<std::mutex> lock(mu_);
  readback_value_ = value;
}

std::uint16_t Board::readback_value() const {
  std::lock_guard<std::mutex> lock(mu_);
  return readback_value_;
}

}  // namespace eyeboard
