// A thread's cache of freed memory blocks of one size, for objects that a
// request makes and drops many times over (message elements, handle owners):
// the next one takes a kept block instead of going to the allocator. Use it
// as a `thread_local`; it holds at most a bounded number of blocks, all of
// the size of the first one it kept.
//
// Under the sanitizers nothing is kept, so that every block comes from and
// goes back to the allocator and a use after free is still seen: code that
// keeps anything else for reuse asks QXLBlockCacheOn the same.
#pragma once

#include <cstddef>
#include <new>

namespace QXL {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool QXLBlockCacheOn = false;
#else
constexpr bool QXLBlockCacheOn = true;
#endif

template <std::size_t MaxBlocks>
class QXLBlockCache {
public:
    static constexpr std::size_t kMaxBlocks = QXLBlockCacheOn ? MaxBlocks : 0;

    QXLBlockCache() = default;
    QXLBlockCache(const QXLBlockCache&) = delete;
    QXLBlockCache& operator=(const QXLBlockCache&) = delete;
    ~QXLBlockCache() {
        while (m_head != nullptr) {
            Free* next = m_head->next;
            ::operator delete(m_head);
            m_head = next;
        }
        // Blocks freed later in the thread's exit go to the allocator.
        m_count = kMaxBlocks;
    }

    // A kept block of bytes, or null when none of that size is kept.
    void* take(std::size_t bytes) {
        if (m_head == nullptr || m_size != bytes)
            return nullptr;
        Free* block = m_head;
        m_head = block->next;
        --m_count;
        return block;
    }

    // Keeps the block (of bytes) for a later take(); false when it is not
    // kept (the cache is full, holds blocks of another size, or is off): the
    // caller then frees it.
    bool keep(void* block, std::size_t bytes) {
        if (m_count >= kMaxBlocks || (m_count != 0 && m_size != bytes) || bytes < sizeof(Free))
            return false;
        Free* kept = static_cast<Free*>(block);
        kept->next = m_head;
        m_head = kept;
        m_size = bytes;
        ++m_count;
        return true;
    }

private:
    struct Free {
        Free* next;
    };
    Free* m_head = nullptr;
    std::size_t m_count = 0;
    std::size_t m_size = 0;  // of the blocks kept
};

}  // namespace QXL
