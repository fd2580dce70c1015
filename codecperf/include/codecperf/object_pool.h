// Object pools of codecmill. Each pool keeps a mutex and a free list of raw
// blocks obtained with malloc; objects are built in them with placement new
// and handed out as std::shared_ptr whose deleter gives the block back. The
// free list is a stack: the most recently returned block goes out first.
// A pool must outlive every object it has handed out.
//
//   ObjectPool<T>        constructs T(args...) on every hand-out, destroys it
//                        on return.
//   ObjectPoolNoCons<T>  constructs T() on every hand-out; a new block also gets
//                        the create callback once (its lasting resources, e.g.
//                        an AVFrame), which T's constructor leaves untouched;
//                        the release callback frees them when the pool dies.
//   ObjPool_nocons<T>    constructs T(format, width, height) once per block and
//                        hands the live object out again as it is.
//
// ObjectPoolNoCons relies on T's constructor leaving the lasting members of a
// reused block alone; the core is built with -fno-lifetime-dse so that GCC keeps
// those bytes across the destructor and the next constructor.
#pragma once

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace codecpool_detail {
inline void* AllocBlock(size_t size) {
  void* p = std::malloc(size);
  if (!p) throw std::bad_alloc();
  return p;
}
// Before a pool makes a new block: room for every block it ever made on its
// free list, so that giving a block back (in a deleter, where nothing may
// throw) never allocates. Throws std::bad_alloc; the caller holds the lock.
template <typename List>
void ReserveForOneMore(List& free_list, size_t& blocks) {
  free_list.reserve(blocks + 1);
  ++blocks;
}
// The most recently returned block of a free list, or null when the pool
// makes a new one (room for it reserved first). Takes `lock`.
template <typename B>
B* TakeFree(std::mutex& lock, std::vector<B*>& free_list, size_t& blocks) {
  std::lock_guard<std::mutex> g(lock);
  if (free_list.empty()) {
    ReserveForOneMore(free_list, blocks);
    return nullptr;
  }
  B* block = free_list.back();
  free_list.pop_back();
  return block;
}
}  // namespace codecpool_detail

template <typename T>
class ObjectPool {
 public:
  ObjectPool() = default;
  ObjectPool(const ObjectPool&) = delete;
  ObjectPool& operator=(const ObjectPool&) = delete;
  virtual ~ObjectPool() {
    for (T* block : free_) std::free(block);
  }

  template <typename... Args>
  std::shared_ptr<T> CreateSharedObject(Args&&... args) {
    T* block = TakeBlock();
    T* obj;
    try {
      obj = new (block) T(std::forward<Args>(args)...);
    } catch (...) {
      PutBlock(block);
      throw;
    }
    return std::shared_ptr<T>(obj, [this](T* p) { releaseObj(p); });
  }

  // What the deleter does: destroy, then pool the block.
  void releaseObj(T* obj) {
    obj->~T();
    PutBlock(obj);
  }

  size_t FreeCount() {
    std::lock_guard<std::mutex> g(lock_);
    return free_.size();
  }

 private:
  T* TakeBlock() {
    T* block = codecpool_detail::TakeFree(lock_, free_, blocks_);
    return block ? block : static_cast<T*>(codecpool_detail::AllocBlock(sizeof(T)));
  }
  void PutBlock(T* block) {
    std::lock_guard<std::mutex> g(lock_);
    free_.push_back(block);
  }

  std::mutex lock_;
  std::vector<T*> free_;
  size_t blocks_ = 0;  // made so far
};

template <typename T>
class ObjectPoolNoCons {
 public:
  using Callback = std::function<void(T*)>;
  ObjectPoolNoCons(Callback create, Callback release) : create_(std::move(create)), release_(std::move(release)) {}
  ObjectPoolNoCons(const ObjectPoolNoCons&) = delete;
  ObjectPoolNoCons& operator=(const ObjectPoolNoCons&) = delete;
  virtual ~ObjectPoolNoCons() {
    for (T* block : free_) {
      if (release_) {
        // Pooled blocks hold destroyed objects: build one again (its lasting
        // members untouched) so the callback sees a live object.
        T* obj = new (block) T();
        release_(obj);
        obj->~T();
      }
      std::free(block);
    }
  }

  std::shared_ptr<T> CreateSharedObject() {
    T* obj = codecpool_detail::TakeFree(lock_, free_, blocks_);
    bool fresh = false;
    if (!obj) {
      // A new block: construct it and give it its lasting resources once.
      obj = new (codecpool_detail::AllocBlock(sizeof(T))) T();
      if (create_) create_(obj);
      fresh = true;
    }
    if (!fresh) obj = new (obj) T();
    out_.fetch_add(1);
    return std::shared_ptr<T>(obj, [this](T* p) { releaseObj(p); });
  }

  // What the deleter does: drop the per-use state, keep the lasting resources.
  void releaseObj(T* obj) {
    obj->~T();
    bool last = false;
    {
      std::lock_guard<std::mutex> g(lock_);
      free_.push_back(obj);
      last = out_.fetch_sub(1) == 1 && orphaned_;
    }
    if (last) delete this;
  }

  // Hands a pool made with new over to the objects still out: it is deleted
  // now when none is, else when the last one comes back.
  void DeleteWhenIdle() {
    {
      std::lock_guard<std::mutex> g(lock_);
      orphaned_ = true;
      if (out_.load() != 0) return;
    }
    delete this;
  }

  // Objects handed out and not yet back.
  long Outstanding() const { return out_.load(); }

  size_t FreeCount() {
    std::lock_guard<std::mutex> g(lock_);
    return free_.size();
  }

 private:
  Callback create_, release_;
  std::mutex lock_;
  std::vector<T*> free_;
  size_t blocks_ = 0;  // made so far
  std::atomic<long> out_{0};
  bool orphaned_ = false;
};

template <typename T>
class ObjPool_nocons {
 public:
  ObjPool_nocons() = default;
  ObjPool_nocons(const ObjPool_nocons&) = delete;
  ObjPool_nocons& operator=(const ObjPool_nocons&) = delete;
  virtual ~ObjPool_nocons() { DestroyAll(); }
  // Destroys and frees every pooled object.
  virtual void Clear() { DestroyAll(); }

  // A pooled object as it is, or a new T(format, width, height).
  std::shared_ptr<T> CreateSharedObject(int format, int width, int height) {
    T* obj = codecpool_detail::TakeFree(lock_, free_, blocks_);
    if (!obj) {
      void* block = codecpool_detail::AllocBlock(sizeof(T));
      try {
        obj = new (block) T(format, width, height);
      } catch (...) {
        std::free(block);
        throw;
      }
    }
    return std::shared_ptr<T>(obj, [this](T* p) { releaseObj(p); });
  }

  // What the deleter does: the live object goes back on the free list.
  void releaseObj(T* obj) {
    std::lock_guard<std::mutex> g(lock_);
    free_.push_back(obj);
  }

  size_t FreeCount() {
    std::lock_guard<std::mutex> g(lock_);
    return free_.size();
  }

 private:
  void DestroyAll() {
    std::vector<T*> all;
    {
      std::lock_guard<std::mutex> g(lock_);
      all.swap(free_);
    }
    for (T* obj : all) {
      obj->~T();
      std::free(obj);
    }
  }

  std::mutex lock_;
  std::vector<T*> free_;
  size_t blocks_ = 0;  // made so far
};
