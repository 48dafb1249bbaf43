// Files at the edges through the C API: a FIFO with no writer and a file
// too long to load, each refused at once with the reason in C terms.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <quenvo/quenvo.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

#include "FrontFixtures.h"

using namespace fronttest;

namespace {

class CFileEdges : public FrontTest {};

TEST_F(CFileEdges, AFifoAndAnHourLongFileAreRefusedAtOnce) {
  const std::string fifo = Dir + "/pipe.flac", hour = Dir + "/hour.flac";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i anullsrc=r=44100:cl=mono:nb_samples=65535 -t 3600 "
                         "-c:a flac -compression_level 0 -frame_size 65535 '" +
                         hour + "'")
                            .c_str()),
            0);
  char error[512];
  qv_engine* e = qv_engine_open(2, kRate, error, sizeof error);
  ASSERT_NE(e, nullptr) << error;
  for (auto* open : {&qv_sound_load, &qv_sound_stream}) {
    auto done = std::async(std::launch::async, [&] { return open(e, fifo.c_str(), error, sizeof error); });
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      const int writer = ::open(fifo.c_str(), O_WRONLY);  // lets it go on, so the test ends to report it
      done.wait();
      ::close(writer);
      FAIL() << "the call waited for a writer";
    }
    EXPECT_EQ(done.get(), nullptr);
    EXPECT_NE(std::string(error).find("FIFO"), std::string::npos) << error;
  }
  EXPECT_EQ(qv_sound_load(e, hour.c_str(), error, sizeof error), nullptr);
  EXPECT_NE(std::string(error).find("too long to load whole"), std::string::npos) << error;
  EXPECT_NE(std::string(error).find("qv_sound_stream"), std::string::npos) << error;
  qv_sound* s = qv_sound_stream(e, hour.c_str(), error, sizeof error);
  ASSERT_NE(s, nullptr) << error;
  EXPECT_NEAR(qv_sound_length(s), 3600.0, 0.1);
  qv_sound_release(s);
  qv_engine_close(e);
}

}  // namespace
