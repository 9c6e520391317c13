// Base64 (RFC 4648 standard alphabet), Italian-order date texts, process
// detach, case-insensitive substring search and thin POSIX lock wrappers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <pthread.h>
#include <semaphore.h>

// New NUL-terminated text (two NUL bytes follow it); null for null input.
char* base64Encode(const uint8_t* bytes, uint32_t n);
// Decodes the Base64 characters among the n bytes (others are skipped).
// Null without storing a length for null/empty input; null with the
// computed length stored when it is 0 or when decoding produced less.
uint8_t* base64Decode(const char* text, uint32_t n, uint32_t* outLength);
uint8_t* base64DecodeString(const char* text, uint32_t* outLength);
// Strict form into a caller buffer. On entry *length is the input text's
// length; on success it is the decoded length. 'capacity' bounds the output.
int base64DecodeInto(const char* text, uint8_t* out, uint32_t capacity, uint32_t* length);

char* dateTimeTextDotted(const struct tm* t);
char* nowTextSlashed();
char* dateTimeTextFromDigits(const char* digits14);
char* dateTextFromDigits(const char* digits8);

int detachProcess();
const char* findSubstringNoCase(const char* text, const char* pattern);

class Semaphore {
 public:
  Semaphore();
  Semaphore(int shared, unsigned value);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  int init(int shared, unsigned value);
  int wait();
  int post();
  int tryWait();

 private:
  sem_t sem_;
};

class Mutex {
 public:
  Mutex();
  explicit Mutex(const pthread_mutexattr_t* attr);
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  int init(const pthread_mutexattr_t* attr = nullptr);
  int lock();
  int unlock();
  int tryLock();

 private:
  pthread_mutex_t mutex_;
};
