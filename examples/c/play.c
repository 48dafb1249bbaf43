/* play FILE: plays a mono sound file on the right, then moves it to the
 * left, through the C API. Build it with a C compiler alone:
 *   cc -o play play.c $(pkg-config --cflags --libs quenvo-c)
 */
#define _POSIX_C_SOURCE 200809L /* nanosleep */

#include <quenvo/quenvo.h>

#include <stdio.h>
#include <time.h>

static void pause_seconds(double s) {
  struct timespec t = {(time_t)s, (long)((s - (double)(time_t)s) * 1e9)};
  nanosleep(&t, NULL);
}

int main(int argc, char** argv) {
  char error[512];
  if (argc < 2) {
    fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  qv_engine* engine = qv_engine_open(2, 48000, error, sizeof error);
  if (!engine) {
    fprintf(stderr, "play: %s\n", error);
    return 1;
  }
  qv_sound* sound = qv_sound_load(engine, argv[1], error, sizeof error);
  if (!sound) {
    fprintf(stderr, "play: %s\n", error);
    qv_engine_close(engine);
    return 1;
  }
  if (qv_sound_channels(sound) > 1)
    fprintf(stderr, "%s has %d channels, so it plays unpanned: a positioned sound should be mono\n", argv[1],
            qv_sound_channels(sound));

  const float right[3] = {2, 0, 0}, left[3] = {-2, 0, 0};
  qv_voice voice = qv_sound_play(sound, right, 1.0f, 1.0f, 1);
  if (voice == 0) fprintf(stderr, "play: %s\n", qv_last_error());
  pause_seconds(1.0);
  qv_voice_set_position(engine, voice, left);
  pause_seconds(1.0);
  qv_voice_stop(engine, voice);

  qv_sound_release(sound);
  qv_engine_close(engine);
  return voice != 0 ? 0 : 1;
}
