/*
 * Holds bytes of card files in memory as a list of chunks per path, plus a separate list of
 * selected paths. Both are looked up by the reduced path KeyForm returns, while the PIN fields of
 * the caller's own path decide through Visible which chunks it may see. Put overwrites overlapping
 * chunks and adds a new one when none could take the whole range. The map owns its chunks through
 * raw pointers, so code that drops one must delete it. Age is checked by isCached and not by Get,
 * so a caller that wants expiry asks isCached first.
 */
#include "FileCacheSystem.h"

#include "CKProfile.h"

#include <SymmetricCore.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

_CachedChunk::_CachedChunk()
    : start(0), length(0), wholeContent(1), stamp(std::time(nullptr)), restricted(0), pinRef(0) {}

_CachedChunk::~_CachedChunk() {
  // File contents may be personal data read under a PIN.
  orvo::core::wipe(data.data(), data.size());
}

CFileCacheSystem::CFileCacheSystem() : m_useExpire(false), m_expireSeconds(-1), m_enabled(true) {
  CCKProfile profile;
  profile.ReadProfile();
  LoadSettings(profile);
}

CFileCacheSystem::CFileCacheSystem(const CCKProfile& profile)
    : m_useExpire(false), m_expireSeconds(-1), m_enabled(true) {
  LoadSettings(profile);
}

CFileCacheSystem::~CFileCacheSystem() { Clear(); }

void CFileCacheSystem::LoadSettings(const CCKProfile& profile) {
  // An invalid profile leaves the constructors' defaults: enabled, without expiry.
  if (!profile.IsValid()) return;
  if (profile.IsSettingTrue("DisableCacheSystem")) m_enabled = false;
  if (profile.IsSettingTrue("UseCacheExpire")) {
    m_useExpire = true;
    m_expireSeconds = 120;
  }
  if (char* v = profile.GetSetting("UseCacheExpireTimeoutSeconds")) {
    errno = 0;
    long long n = std::strtoll(v, nullptr, 10);  // leading decimal number, 0 without one
    // Out of range becomes -1 or INT64_MAX. isCached compares unsigned, so a negative limit acts
    // as a huge one, while 0 makes every chunk stale at once.
    m_expireSeconds = errno == ERANGE ? (n < 0 ? -1 : INT64_MAX) : n;
    CCKProfile::FreeSetting(v);
  }
}

DFEF_Path CFileCacheSystem::KeyForm(const DFEF_Path& path) {
  DFEF_Path key = path;
  // Clamped first because the count sizes the move below. 3F00 DF01 0001 (count 3) becomes DF01
  // 0001 (count 2), the same FIDs as a path given without the leading 3F00.
  if (key.count > DFEF_Path::kMaxFids) key.count = DFEF_Path::kMaxFids;
  if (key.count > 0 && key.fid[0] == 0x3F00) {
    std::memmove(key.fid, key.fid + 1, (key.count - 1) * sizeof(unsigned short));
    key.fid[key.count - 1] = 0;
    --key.count;
  }
  return key;
}

void CFileCacheSystem::Clear() {
  for (auto& entry : m_fileMap)
    for (_CachedChunk* c : entry.second) delete c;
  m_fileMap.clear();
  m_selectList.clear();
}

bool CFileCacheSystem::isCached(DFEF_Path path, long offset, long length) {
  if (!m_enabled) return false;
  DFEF_Path key = KeyForm(path);
  auto it = m_fileMap.find(key);
  if (it == m_fileMap.end()) return false;
  for (const _CachedChunk* c : it->second) {
    if (!Visible(*c, path)) continue;
    // One chunk must cover the request alone: with bytes 0 to 99 held, offset 50 length 50 fits
    // (100 >= 100), offset 51 length 50 does not.
    if (c->start <= offset && c->start + c->length >= static_cast<std::int64_t>(offset) + length) {
      if (!m_useExpire) return true;
      // With a limit of 120 seconds, a clock set back gives a negative age that turns huge here
      // and counts as stale.
      auto elapsed = static_cast<std::uint64_t>(Now() - c->stamp);
      return elapsed < static_cast<std::uint64_t>(m_expireSeconds);
    }
  }
  return false;
}

long CFileCacheSystem::Get(DFEF_Path path, long offset, long& length, unsigned char*& data,
                           unsigned char& partial) {
  if (!m_enabled) return kMiss;
  DFEF_Path key = KeyForm(path);
  auto it = m_fileMap.find(key);
  if (it == m_fileMap.end()) return kMiss;
  const std::int64_t end = static_cast<std::int64_t>(offset) + length - 1;
  bool hiddenSkipped = false;
  _CachedChunk* kept = nullptr;
  for (_CachedChunk* c : it->second) {
    if (!Visible(*c, path)) {
      hiddenSkipped = true;
      continue;
    }
    const std::int64_t ce = c->start + c->length - 1;
    if (c->start <= offset && ce >= end) {
      // Points into the chunk itself, so the caller must copy the bytes before the cache next
      // changes.
      data = c->data.data() + (offset - c->start);
      partial = 0;
      return kHit;
    }
    // Remembers a chunk that holds only the beginning of the request. With bytes 0 to 99 held and
    // 100 bytes asked at offset 50, Get returns kMiss yet hands out 50 bytes, so callers must look
    // at the return value.
    if (c->start <= offset && offset < ce && ce < end) {
      if (!kept || c->length > kept->length) kept = c;
    }
  }
  if (kept) {
    data = kept->data.data() + (offset - kept->start);
    length = static_cast<long>(kept->length - (offset - kept->start));
    partial = kept->wholeContent ? 0 : 1;
    return kMiss;
  }
  partial = 0;
  return hiddenSkipped ? kHiddenByPin : kMiss;
}

// Writes the new bytes into each overlapping chunk, which keeps chunks from disagreeing about a
// byte whichever one a lookup finds first.
void CFileCacheSystem::PutPiece(ChunkList& list, const DFEF_Path& path, std::int64_t offset,
                                std::int64_t length, const unsigned char* data, bool wholeContent) {
  const bool verified = path.pinVerified != 0;
  const std::int64_t s = offset, e = offset + length - 1;
  const std::time_t now = Now();
  bool stored = false;
  for (_CachedChunk* c : list) {
    const std::int64_t cs = c->start, ce = c->start + c->length - 1;
    const bool covered = s <= cs && ce <= e;  // every byte of the chunk is overwritten
    if (!verified && covered) c->restricted = 0;
    if (wholeContent && c->wholeContent) {
      // Wiped before assign, which may free the old buffer or leave its tail unused.
      orvo::core::wipe(c->data.data(), c->data.size());
      c->data.assign(data, data + length);
      c->start = offset;
      c->length = length;
      c->restricted = verified ? 1 : 0;
      c->pinRef = verified ? path.pinRef : 0;
      c->stamp = now;
      stored = true;
    } else if (cs <= s && e <= ce) {
      std::memcpy(c->data.data() + (s - cs), data, static_cast<std::size_t>(length));
      c->stamp = now;
      stored = true;
    } else if (covered) {
      std::memcpy(c->data.data(), data + (cs - s), static_cast<std::size_t>(c->length));
      c->stamp = now;
    } else if (cs < s && s <= ce && ce < e) {
      std::memcpy(c->data.data() + (s - cs), data, static_cast<std::size_t>(ce - s + 1));
      c->stamp = now;
    } else if (s < cs && cs <= e && e < ce) {
      std::memcpy(c->data.data(), data + (cs - s), static_cast<std::size_t>(e - cs + 1));
      c->stamp = now;
    }
  }
  // A range that merely overlapped or swallowed chunks still needs one chunk holding all of it,
  // since lookups do not join chunks.
  if (!stored) {
    auto* c = new _CachedChunk();
    c->data.assign(data, data + length);
    c->start = offset;
    c->length = length;
    c->wholeContent = wholeContent ? 1 : 0;
    c->restricted = verified ? 1 : 0;
    c->pinRef = verified ? path.pinRef : 0;
    c->stamp = now;
    list.push_front(c);
  }
}

void CFileCacheSystem::Put(DFEF_Path path, long offset, long length, const unsigned char* data,
                           unsigned char wholeContent) {
  if (!m_enabled) return;
  DFEF_Path key = KeyForm(path);
  ChunkList& list = m_fileMap[key];
  if (length <= 0 || !data || offset < 0) return;
  if (length <= kChunkCapacity) {
    PutPiece(list, path, offset, length, data, wholeContent != 0);
    return;
  }
  // Longer than one chunk: stored in chunk-sized pieces (not as whole content).
  for (long done = 0; done < length; done += kChunkCapacity) {
    // 70000 bytes become pieces of 32768, 32768 and 4464.
    long n = length - done < kChunkCapacity ? length - done : kChunkCapacity;
    PutPiece(list, path, offset + done, n, data + done, false);
  }
}

bool CFileCacheSystem::Remove(DFEF_Path path) {
  if (!m_enabled) return false;
  auto it = m_fileMap.find(KeyForm(path));
  if (it == m_fileMap.end()) return false;
  for (_CachedChunk* c : it->second) delete c;
  m_fileMap.erase(it);
  return true;
}

bool CFileCacheSystem::isSelectCached(DFEF_Path path) { return GetSelect(path) != nullptr; }

// The pointer refers to the list's own element, which PutSelect overwrites in place and
// RemoveSelect or Clear destroys.
DFEF_Path* CFileCacheSystem::GetSelect(DFEF_Path path) {
  if (!m_enabled) return nullptr;
  DFEF_Path key = KeyForm(path);
  for (DFEF_Path& p : m_selectList)
    if (p.isEqual(key)) return &p;
  return nullptr;
}

void CFileCacheSystem::PutSelect(DFEF_Path path) {
  if (!m_enabled) return;
  DFEF_Path key = KeyForm(path);
  for (DFEF_Path& p : m_selectList) {
    if (p.isEqual(key)) {
      p = key;
      return;
    }
  }
  m_selectList.push_front(key);
}

void CFileCacheSystem::RemoveSelect(DFEF_Path path) {
  if (!m_enabled) return;
  DFEF_Path key = KeyForm(path);
  m_selectList.remove_if([&](const DFEF_Path& p) {
    return p.BeginWithOrEqual(key.fid, static_cast<unsigned long>(key.count));
  });
}

void CFileCacheSystem::DropRestricted() {
  for (auto& entry : m_fileMap) {
    // The list holds raw pointers, so the predicate frees the chunk before its node goes. A path
    // left with an empty list simply misses.
    entry.second.remove_if([](_CachedChunk* c) {
      if (!c->restricted) return false;
      delete c;
      return true;
    });
  }
}
