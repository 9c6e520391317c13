// In-memory cache of what was read from or written to the transparent files
// of one card, and of the paths that were selected. Data stored while the
// path's PIN-verified flag was set is "restricted" to that PIN (the path's
// pinRef) and is served only to paths verified with the same reference,
// unless an unverified store showed the file public.
#pragma once

#include "DFEF_Path.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <vector>

class CCKProfile;

struct _CachedChunk {
  _CachedChunk();
  ~_CachedChunk();
  _CachedChunk(const _CachedChunk&) = delete;
  _CachedChunk& operator=(const _CachedChunk&) = delete;

  std::vector<unsigned char> data;  // the valid bytes (at most kChunkCapacity)
  std::int64_t start;
  std::int64_t length;
  std::uint8_t wholeContent;
  std::time_t stamp;
  std::uint8_t restricted;
  std::uint8_t pinRef;  // the PIN a restricted chunk was read under
};

class CFileCacheSystem {
 public:
  static constexpr long kChunkCapacity = 32768;
  static constexpr long kHit = 0;
  static constexpr long kMiss = 0xFFFF;
  static constexpr long kHiddenByPin = 0x6982;

  // Reads the cache settings from the module's configuration file.
  CFileCacheSystem();
  // Takes the settings from the given profile.
  explicit CFileCacheSystem(const CCKProfile& profile);
  virtual ~CFileCacheSystem();
  CFileCacheSystem(const CFileCacheSystem&) = delete;
  CFileCacheSystem& operator=(const CFileCacheSystem&) = delete;

  void Clear();
  bool isCached(DFEF_Path path, long offset, long length);
  long Get(DFEF_Path path, long offset, long& length, unsigned char*& data, unsigned char& partial);
  void Put(DFEF_Path path, long offset, long length, const unsigned char* data,
           unsigned char wholeContent);
  bool Remove(DFEF_Path path);
  bool isSelectCached(DFEF_Path path);
  DFEF_Path* GetSelect(DFEF_Path path);
  void PutSelect(DFEF_Path path);
  void RemoveSelect(DFEF_Path path);
  // Frees every restricted chunk (a logout: nothing read under a PIN stays).
  void DropRestricted();

  bool IsEnabled() const { return m_enabled; }
  bool UsesExpiry() const { return m_useExpire; }
  std::int64_t ExpireSeconds() const { return m_expireSeconds; }
  // Source of "now" (tests move time forward).
  void SetClock(std::function<std::time_t()> clock) { m_clock = std::move(clock); }

 private:
  using ChunkList = std::list<_CachedChunk*>;
  void LoadSettings(const CCKProfile& profile);
  static DFEF_Path KeyForm(const DFEF_Path& path);
  static bool Visible(const _CachedChunk& c, const DFEF_Path& path) {
    return !c.restricted || (path.pinVerified && path.pinRef == c.pinRef);
  }
  void PutPiece(ChunkList& list, const DFEF_Path& path, std::int64_t offset, std::int64_t length,
                const unsigned char* data, bool wholeContent);
  std::time_t Now() const { return m_clock ? m_clock() : std::time(nullptr); }

  std::map<DFEF_Path, ChunkList> m_fileMap;
  std::list<DFEF_Path> m_selectList;
  bool m_useExpire;
  std::int64_t m_expireSeconds;
  bool m_enabled;
  std::function<std::time_t()> m_clock;
};
