#pragma once
// Shared pieces of the store tests: the units the store needs, a byte
// builder for hand-made store files, a stream that counts what is read,
// and a scratch directory on disk.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/CrPersistent.h"
#include "foundation/CrUnits.h"
#include "platform/Classes.h"
#include "store/CrDataStore.h"

// Starts the registry and the store for one suite.
class StoreTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    Units =
        std::make_unique<TCrUnitSequence>(std::initializer_list<const TCrUnit*>{&CrPersistentUnit, &CrDataStoreUnit});
  }
  static void TearDownTestSuite() { Units.reset(); }

private:
  static inline std::unique_ptr<TCrUnitSequence> Units;
};

// Little-endian bytes of a store file, written by hand.
struct Bytes {
  std::vector<uint8_t> B;
  Bytes& U8(uint8_t v) {
    B.push_back(v);
    return *this;
  }
  Bytes& U16(uint16_t v) { return Raw(&v, 2); }
  Bytes& I32(int32_t v) { return Raw(&v, 4); }
  Bytes& I64(int64_t v) { return Raw(&v, 8); }
  Bytes& Str(const std::string& s) { return Raw(s.data(), s.size()); }
  Bytes& Raw(const void* p, size_t n) {
    auto* c = static_cast<const uint8_t*>(p);
    B.insert(B.end(), c, c + n);
    return *this;
  }
  Bytes& Add(const Bytes& o) {
    B.insert(B.end(), o.B.begin(), o.B.end());
    return *this;
  }
  Bytes& Marker() { return Str("NDCK"); }
  // A chunk header up to and including the value block.
  Bytes& Head(const std::string& name, const Bytes& value = {}) {
    Marker().U16(static_cast<uint16_t>(name.size())).Str(name).I64(static_cast<int64_t>(value.B.size()));
    return Add(value);
  }
  // A child entry with its exact chunk size.
  Bytes& Child(const std::string& ref, const Bytes& chunk, uint8_t strict = 0, int64_t sizeDelta = 0) {
    U8(strict).U8(static_cast<uint8_t>(ref.size())).Str(ref).I64(static_cast<int64_t>(chunk.B.size()) + sizeDelta);
    return Add(chunk);
  }
  size_t size() const { return B.size(); }
};

inline std::unique_ptr<TMemoryStream> StreamOf(const Bytes& b) {
  auto s = std::make_unique<TMemoryStream>();
  if (b.size()) s->WriteBuffer(b.B.data(), static_cast<int32_t>(b.size()));
  s->SetPosition(0);
  return s;
}

inline std::vector<uint8_t> ContentOf(TMemoryStream& s) {
  auto* p = static_cast<const uint8_t*>(s.Memory());
  return std::vector<uint8_t>(p, p + s.Size());
}

inline std::vector<uint8_t> Save(TCrStoreNode& root) {
  TMemoryStream s;
  root.SaveToStream(s);
  return ContentOf(s);
}

// Passes everything to Inner and counts what is read.
class CountingStream : public TStream {
public:
  explicit CountingStream(TStream& inner) : Inner(inner) {}
  int32_t Read(void* Buffer, int32_t Count) override {
    const int32_t n = Inner.Read(Buffer, Count);
    if (n > 0) BytesRead += n;
    return n;
  }
  int32_t Write(const void* Buffer, int32_t Count) override { return Inner.Write(Buffer, Count); }
  int64_t Seek(int64_t Offset, int Origin) override { return Inner.Seek(Offset, Origin); }
  TStream& Inner;
  int64_t BytesRead = 0;
};

// A fresh directory under the test's build directory, removed afterwards.
class ScratchDir {
public:
  ScratchDir() {
    std::string tmpl = std::string(QUENVO_TEST_TMP) + "/store-XXXXXX";
    Path = mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(Path, ec);
  }
  std::string operator/(const std::string& name) const { return Path + "/" + name; }
  std::string Path;
};

// Expects Fn to raise ECrStoreNodeLoad with exactly Message.
template <class F>
void ExpectLoadError(F&& Fn, const char* Message) {
  try {
    Fn();
    ADD_FAILURE() << "no ECrStoreNodeLoad raised";
  } catch (const ECrStoreNodeLoad& e) {
    EXPECT_EQ(e.Message(), Message);
  }
}
