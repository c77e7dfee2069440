// The capture path on the in-memory host: conversion tables, delivery, device choice, stopping,
// stream errors and the WAV encoding.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "recording/chunk_channel.h"
#include "recording/fake_host.h"
#include "recording/pipeline.h"
#include "recording/recorder.h"

namespace {

using namespace parly::recording;

// Gives the expected 16-bit value for a float sample: clamp to [-1, 1], multiply by 32767, round
// halves away from zero. So 0.5 becomes 16383.5 and then 16384, while -1.0 becomes -32767, which
// means -32768 never comes out.
std::int16_t scaled(float v) {
  return static_cast<std::int16_t>(std::round(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
}

// One row of the conversion table. The target rate is missing because the test loop always uses
// 16000 Hz.
struct PipelineCase {
  const char* label;
  std::uint32_t native_rate;
  std::uint16_t native_channels;
  std::uint16_t target_channels;
  std::vector<float> input;  // f32 device samples (or i16 values when `i16` is set)
  // Selects the push method. When set, the floats in `input` are whole numbers that are converted
  // back to int16_t before they are pushed.
  bool i16;
  std::vector<std::int16_t> expected;
};

// Each row gets a new pipeline, so no phase or pending sample leaks from one case into the next.
// An output value needs the input sample after its position as well, which is why several rows
// expect one value fewer than the input seems to allow.
TEST(AudioPipeline, ConvertsEachFormatAndRateAsSpecified) {
  const float m0 = 0.1f, m1 = 0.3f, m2 = -0.2f, m3 = 0.6f, m4 = 0.0f, m5 = 0.5f, m6 = -0.4f, m7 = 0.2f;
  // 44.1 kHz stereo: each frame's mono value is the mean of its two channels.
  std::vector<float> stereo;
  // The two channels lie 0.05 either side of the wanted mean, so a pipeline that took only one
  // channel instead of averaging would give different values.
  for (float m : {m0, m1, m2, m3, m4, m5, m6, m7}) {
    stereo.push_back(m + 0.05f);
    stereo.push_back(m - 0.05f);
  }
  // Starting from -0.0f leaves the first addend unchanged, even the sign of a zero. Float addition
  // depends on order, so the expected mean is summed left to right before the division.
  auto mono = [](float l, float r) { return (-0.0f + l + r) / 2.0f; };
  std::vector<float> ms;
  for (std::size_t i = 0; i < stereo.size(); i += 2) ms.push_back(mono(stereo[i], stereo[i + 1]));
  // Linear interpolation between mono frames i and i + 1 at fraction f. It reads ms[i + 1], so i
  // may be at most 6 with the eight frames here.
  const auto lerp = [&](std::size_t i, float f) { return scaled(ms[i] + (ms[i + 1] - ms[i]) * f); };

  // Integer input is divided by 32768 but output is multiplied by 32767, so 32767 comes back as
  // 32766 and -32768 as -32767. With a step of 44100 / 16000 = 2.75625, the eight stereo frames
  // yield positions 0, 2.75625 and 5.5125; the next, 8.26875, lies past the end.
  const std::vector<PipelineCase> cases = {
      {"16 kHz mono i16: full scale loses one step, the last sample waits",
       16000,
       1,
       1,
       {32767, 16384, -32768, 1234},
       true,
       {32766, 16384, -32767}},
      {"48 kHz: every third sample, no interpolation",
       48000,
       1,
       1,
       {3000, 1, 2, 6000, 1, 2, -9000, 1, 2},
       true,
       {scaled(3000 / 32768.0f), scaled(6000 / 32768.0f), scaled(-9000 / 32768.0f)}},
      {"44.1 kHz stereo float: channel mean, positions 0, 2.75625, 5.5125",
       44100,
       2,
       1,
       stereo,
       false,
       {scaled(ms[0]), lerp(2, 0.75625f), lerp(5, static_cast<float>(5.5125 - 5.0))}},
      {"a float of 1.7 is clamped; -1 gives -32767",
       16000,
       1,
       1,
       {1.7f, -1.0f, -3.0f, 0.0f},
       false,
       {32767, -32767, -32767}},
      {"two target channels carry every value twice",
       16000,
       1,
       2,
       {16384, -16384, 0},
       true,
       {16384, 16384, -16384, -16384}},
      {"a buffer too short for one step gives an empty chunk", 48000, 1, 1, {5000}, true, {}},
      {"a last partial frame is ignored", 16000, 2, 1, {16384, 16384, 0, 0, 99}, true, {16384}},
  };
  for (const auto& tc : cases) {
    AudioPipeline pipeline(tc.native_rate, tc.native_channels, 16000, tc.target_channels);
    if (tc.i16) {
      std::vector<std::int16_t> samples(tc.input.begin(), tc.input.end());
      pipeline.push_i16(samples);
    } else {
      pipeline.push_f32(tc.input);
    }
    EXPECT_EQ(pipeline.drain_resampled(), tc.expected) << tc.label;
  }
}

TEST(AudioPipeline, UnsignedSamplesAreCentredOn32768) {
  AudioPipeline pipeline(16000, 1, 16000, 1);
  // Subtracting 32768 turns these into 32767, 0, -32768 and 0, which then scale like signed input.
  // The fourth sample is only there as the neighbour that lets the third one be emitted.
  const std::vector<std::uint16_t> samples = {65535, 32768, 0, 32768};
  pipeline.push_u16(samples);
  EXPECT_EQ(pipeline.drain_resampled(), (AudioChunk{32766, 0, -32767}));
}

// Feeds 512-sample buffers at a step of 3, which does not divide 512, so the read position must
// survive from one push to the next.
TEST(AudioPipeline, PhaseCarriesAcrossBuffersWithoutASeam) {
  AudioPipeline pipeline(48000, 1, 16000, 1);
  EXPECT_DOUBLE_EQ(pipeline.step(), 3.0);
  std::vector<std::size_t> lengths;
  std::size_t total = 0;
  for (int buffer = 0; buffer < 6; ++buffer) {
    std::vector<std::int16_t> samples(512, 100);
    pipeline.push_i16(samples);
    const auto chunk = pipeline.drain_resampled();
    lengths.push_back(chunk.size());
    total += chunk.size();
    // At most the one sample that still waits for its right-hand neighbour may stay behind, so the
    // pending data does not grow with the length of a recording.
    EXPECT_LE(pipeline.pending().size(), 1u);
  }
  // The first buffer covers positions 0, 3, ... 510, which is 171 values. The next position is
  // 513, so the second buffer starts one sample in and runs to 1020, which is 170 values. Position
  // 1023 has to wait for sample 1024 in the third buffer.
  EXPECT_EQ(lengths[0], 171u);
  EXPECT_EQ(lengths[1], 170u);
  for (const auto n : lengths) EXPECT_TRUE(n == 170 || n == 171) << n;
  EXPECT_EQ(total, 6u * 512 / 3);  // the phase keeps the exact ratio
  EXPECT_DOUBLE_EQ(AudioPipeline(44100, 2, 16000, 1).step(), 2.75625);
}

// Walks one buffer through the cases in order: empty chunk, accepted chunk, no sender, reader
// gone, broken buffer. Later checks build on the samples and progress left by earlier ones.
TEST(PushConverted, AppendsSendsAndCountsOnlyAcceptedChunks) {
  SampleBuffer buffer;
  auto [tx, rx] = make_chunk_channel();
  std::vector<std::size_t> progress;
  const CaptureProgress count = [&](std::size_t n) { progress.push_back(n); };
  // This is a copy of `tx`, so two senders are alive for the whole test and the channel can only
  // close from the reader's side.
  const std::optional<ChunkSender> sender(tx);

  push_converted({}, buffer, sender, count);  // empty: nothing at all
  EXPECT_TRUE(buffer.samples.empty());
  EXPECT_FALSE(rx.try_receive().has_value());
  EXPECT_TRUE(progress.empty());

  push_converted({1, 2}, buffer, sender, count);
  EXPECT_EQ(rx.try_receive(), (AudioChunk{1, 2}));
  EXPECT_EQ(progress, std::vector<std::size_t>{2});

  push_converted({3}, buffer, std::nullopt, count);  // no sender: kept, not counted
  EXPECT_EQ(progress.size(), 1u);

  { auto gone = std::move(rx); }
  // The block above moved `rx` into a local that died at its closing brace, so the receiving end
  // is already destroyed when this chunk is sent.
  push_converted({4, 5, 6}, buffer, sender, count);  // reader gone: kept, not counted
  EXPECT_EQ(buffer.samples, (std::vector<std::int16_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(progress.size(), 1u);

  // A broken buffer takes no more samples: the 7 is dropped and the size stays at 6.
  buffer.broken = true;
  push_converted({7}, buffer, std::nullopt, count);
  EXPECT_EQ(buffer.samples.size(), 6u);
}

// Copying a sender adds another live end. The channel counts as finished only after both the
// original and the copy are destroyed and the queued chunks have been read.
TEST(ChunkChannel, ReaderSeesTheEndOnlyWhenTheLastSenderGoes) {
  auto [tx, rx] = make_chunk_channel();
  std::optional<ChunkSender> second(tx);
  EXPECT_TRUE(tx.send({1}));
  { auto dropped = std::move(tx); }
  // A chunk queued before its sender went away is still delivered, and `second` keeps the channel
  // open afterwards.
  EXPECT_EQ(rx.receive(), AudioChunk{1});
  EXPECT_FALSE(rx.senders_gone());
  std::thread late([&] {
    second->send({2});
    second.reset();
  });
  // The other thread may not have sent yet, so this call has to wait for the chunk instead of
  // reporting an end.
  EXPECT_EQ(rx.receive(), AudioChunk{2});
  late.join();
  // Joining first guarantees that `second` has been reset, so this receive finds an empty channel
  // without senders and returns nothing instead of waiting.
  EXPECT_FALSE(rx.receive().has_value());
  EXPECT_TRUE(rx.senders_gone());
}

// The end of every recording: the worker's bridge drops the receiver, often after the last
// sender, so the receiver frees the channel. It must let go of the lock before the state goes
// (ThreadSanitizer sees an unlock of freed memory otherwise), and a sender dropped on another
// thread at the same moment must not race it.
TEST(ChunkChannel, TheLastEndToGoFreesTheChannelAfterUnlockingIt) {
  {
    auto [tx, rx] = make_chunk_channel();
    EXPECT_TRUE(tx.send({1}));
    { auto dropped = std::move(tx); }
    { auto last = std::move(rx); }
  }
  // Which end goes last depends on thread timing, so the race is repeated 50 times. The optionals
  // let each thread destroy its end at a chosen moment. The result of send is ignored because the
  // receiver may already be gone.
  for (int round = 0; round < 50; ++round) {
    auto [tx, rx] = make_chunk_channel();
    std::optional<ChunkSender> sender(std::move(tx));
    std::optional<ChunkReceiver> receiver(std::move(rx));
    std::thread other([&] {
      sender->send({3});
      sender.reset();
    });
    receiver.reset();
    other.join();
  }
}

// The default format already matches the 16000 Hz mono target, so the step is 1 and a first
// delivery of n samples yields n - 1 values. Tests below rely on that count.
FakeDevice device(std::string key, std::optional<std::string> name, bool input = true,
                  InputConfig config = {SampleFormat::I16, 16000, 1, std::nullopt}) {
  return FakeDevice{
      .key = std::move(key), .name = std::move(name), .input = input, .config = config, .config_error = std::nullopt};
}

// The host is shared so that a test can still set errors, deliver samples and inspect streams
// after handing it to a recorder.
std::shared_ptr<FakeAudioHost> host_with(std::vector<FakeDevice> devices, std::optional<std::string> default_key) {
  auto host = std::make_shared<FakeAudioHost>();
  host->devices_list = std::move(devices);
  host->default_key = std::move(default_key);
  return host;
}

// The list holds traps for the lookup: an output device also called "Mic", a device without a
// name, two inputs with the same name, and one whose name differs from the keyword "default" only
// by its capital letter.
TEST(RecorderPrepare, ChoosesTheDeviceByNameOrDefault) {
  auto host = host_with({device("out", "Mic", false), device("unnamed", std::nullopt), device("a", "Mic"),
                         device("b", "Mic"), device("cap", "Default"), device("sys", "System Mic")},
                        "sys");
  struct Case {
    std::optional<std::string> wanted;
    std::string key;
  };
  // No name and the exact word "default" both give the host's default device. "Default" is matched
  // as an ordinary name and finds `cap`. "Mic" skips the output device and takes the first of the
  // two inputs, `a`.
  for (const auto& tc :
       std::vector<Case>{{std::nullopt, "sys"}, {"default", "sys"}, {"Default", "cap"}, {"Mic", "a"}}) {
    auto prepared = Recorder::prepare(RecordingConfig{.device = tc.wanted}, host);
    ASSERT_TRUE(prepared.has_value()) << tc.wanted.value_or("<none>");
    EXPECT_EQ(prepared->device().key, tc.key) << tc.wanted.value_or("<none>");
  }

  // Names are compared with case, so "mic" does not match "Mic". The failure has its own error
  // kind, which callers can tell apart from host failures.
  auto missing = Recorder::prepare(RecordingConfig{.device = "mic"}, host);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_missing_input_device());
  EXPECT_EQ(missing.error().error().chain(),
            "requested input device not found. Run `parly-cli input list` then `parly-cli input set <id>` (or "
            "`parly-cli input "
            "set default`)");
  EXPECT_STREQ(MissingInputDeviceError::debug_text, "MissingInputDeviceError");
}

TEST(RecorderPrepare, ReportsHostFailures) {
  auto no_default = host_with({device("a", "Mic")}, std::nullopt);
  auto r1 = Recorder::prepare(RecordingConfig{}, no_default);
  ASSERT_FALSE(r1.has_value());
  EXPECT_FALSE(r1.error().is_missing_input_device());
  EXPECT_EQ(r1.error().error().chain(), "no default audio input device available");

  auto broken_list = host_with({device("a", "Mic")}, "a");
  broken_list->list_error = "Connection refused";
  // A device name is given here because finding it requires the device list, whose error then
  // surfaces with its context in front.
  auto r2 = Recorder::prepare(RecordingConfig{.device = "Mic"}, broken_list);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().error().chain(), "failed listing input audio devices: Connection refused");

  auto bad_config = host_with({device("a", "Mic")}, "a");
  bad_config->devices_list[0].config_error = "No such entity";
  auto r3 = Recorder::prepare(RecordingConfig{}, bad_config);
  ASSERT_FALSE(r3.has_value());
  EXPECT_EQ(r3.error().error().chain(), "failed getting default input config: No such entity");
}

TEST(RecorderStart, RefusesFormatsItCannotConvertAndReportsStreamFailures) {
  auto i32 = host_with({device("a", "Mic", true, {SampleFormat::I32, 48000, 2, std::nullopt})}, "a");
  auto prepared = Recorder::prepare(RecordingConfig{}, i32);
  // An unsupported format passes prepare and is refused only in start, before any stream is built,
  // as the empty stream list below confirms.
  ASSERT_TRUE(prepared.has_value());
  auto started = std::move(*prepared).start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().chain(), "unsupported input sample format from host: I32");
  EXPECT_TRUE(i32->streams().empty());

  auto build = host_with({device("a", "Mic", true, {SampleFormat::F32, 48000, 2, std::nullopt})}, "a");
  build->build_error = "Invalid argument";
  auto failed_build = Recorder::prepare(RecordingConfig{}, build).value().start();
  ASSERT_FALSE(failed_build.has_value());
  EXPECT_EQ(failed_build.error().chain(),
            "failed building audio input stream for device 'Mic' using native format F32 48000 Hz 2 ch -> target "
            "16000 Hz 1 ch: Invalid argument");

  // The device has no name, so the message falls back to '<unknown>'. Here the stream is built
  // before playing fails, so start must also release it.
  auto play = host_with({device("a", std::nullopt)}, "a");
  play->play_error = "Access denied";
  auto failed_play = Recorder::prepare(RecordingConfig{}, play).value().start();
  ASSERT_FALSE(failed_play.has_value());
  EXPECT_EQ(failed_play.error().chain(),
            "failed starting audio input stream for device '<unknown>' using native format I16 16000 Hz 1 ch -> "
            "target 16000 Hz 1 ch: Access denied");
  ASSERT_EQ(play->streams().size(), 1u);
  EXPECT_TRUE(play->streams()[0]->released());
}

TEST(Recorder, CapturesInTheNativeFormatAndStopsWithEverySample) {
  auto host = host_with({device("a", "Mic", true, {SampleFormat::F32, 48000, 2, std::nullopt})}, "a");
  auto [tx, rx] = make_chunk_channel();
  std::size_t progressed = 0;
  // The config takes a copy of `tx`, and the original is destroyed right after. Otherwise that
  // leftover sender would keep the channel open and the read loop at the end of the test would
  // never finish.
  RecordingConfig config{.audio_tx = tx,
                         .device = std::nullopt,
                         .progress = [&](std::size_t n) { progressed += n; },
                         .sample_rate = 16000,
                         .channels = 2};
  { auto only_the_recorder = std::move(tx); }
  auto recorder = Recorder::prepare(std::move(config), host).value().start();
  ASSERT_TRUE(recorder.has_value());
  auto stream = host->last_stream();
  EXPECT_TRUE(stream->playing());
  EXPECT_EQ(stream->config().sample_rate, 48000u);
  EXPECT_EQ(stream->config().channels, 2u);
  EXPECT_EQ(stream->format(), SampleFormat::F32);

  std::vector<float> buffer(2 * 480, 0.5f);  // 10 ms of stereo
  stream->deliver_f32(buffer);
  stream->deliver_f32(buffer);
  auto audio = std::move(*recorder).stop();
  ASSERT_TRUE(audio.has_value());
  EXPECT_TRUE(stream->released());
  // The 960 stereo frames at 48000 Hz are read at every third frame, giving 320 output frames,
  // each written to both target channels. That makes 640 samples, and 320 * 1000 / 16000 = 20 ms.
  EXPECT_EQ(audio->samples.size(), 2u * 320);  // 320 frames in 20 ms, two channels each
  EXPECT_EQ(progressed, audio->samples.size());
  EXPECT_EQ(audio->duration_ms, 20u);
  EXPECT_EQ(audio->sample_rate, 16000u);
  EXPECT_EQ(audio->channels, 2u);
  for (auto s : audio->samples) EXPECT_EQ(s, 16384);

  // The stream held the only sender: the reader gets the chunks, then the end.
  std::size_t received = 0;
  while (auto chunk = rx.receive()) received += chunk->size();
  EXPECT_EQ(received, audio->samples.size());
}

TEST(Recorder, KeepsCapturingWhenTheReaderIsGone) {
  auto host = host_with({device("a", "Mic")}, "a");
  auto [tx, rx] = make_chunk_channel();
  { auto gone = std::move(rx); }
  auto recorder = Recorder::prepare(RecordingConfig{.audio_tx = tx}, host).value().start().value();
  // The first delivery yields 160 values and leaves one sample waiting. That sample joins the next
  // 160, which again yield 160, for 320 in total.
  host->last_stream()->deliver_i16(std::vector<std::int16_t>(161, 1000));
  host->last_stream()->deliver_i16(std::vector<std::int16_t>(160, 1000));
  auto audio = std::move(recorder).stop().value();
  EXPECT_EQ(audio.samples.size(), 320u);
  EXPECT_EQ(audio.duration_ms, 20u);
}

TEST(Recorder, StreamErrorIsPrintedOnceAndStopReturnsWhatWasCaptured) {
  auto host = host_with({device("a", "Mic")}, "a");
  std::vector<std::string> lost;
  auto recorder =
      Recorder::prepare(RecordingConfig{.on_stream_lost = [&](const std::string& t) { lost.push_back(t); }}, host)
          .value()
          .start()
          .value();
  auto stream = host->last_stream();
  stream->deliver_i16(std::vector<std::int16_t>(101, 50));
  EXPECT_EQ(recorder.stream_lost(), std::nullopt);
  // Capturing has to begin before the first failure, or the message would go to the real stderr
  // and the comparison would see an empty string.
  testing::internal::CaptureStderr();
  stream->fail("Entity killed");
  stream->fail("Entity killed");
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed, "parly recorder stream error: Entity killed\n");
  // The owner hears of it once, and the recorder keeps the text for its stop.
  EXPECT_EQ(lost, std::vector<std::string>{"Entity killed"});
  EXPECT_EQ(recorder.stream_lost(), "Entity killed");
  stream->deliver_i16(std::vector<std::int16_t>(101, 50));  // nothing arrives after an error
  auto audio = std::move(recorder).stop().value();
  // The first 101 samples gave 100 values. Had the delivery after the error been accepted, the
  // waiting sample plus 101 new ones would have added another 101.
  EXPECT_EQ(audio.samples.size(), 100u);
}

// Both ways of stopping report the broken buffer, even the one that throws the samples away. The
// delivery made after the buffer breaks must be tolerated by the capture callback.
TEST(Recorder, BrokenSampleBufferFailsBothStops) {
  auto host = host_with({device("a", "Mic")}, "a");
  for (bool discard : {false, true}) {
    auto recorder = Recorder::prepare(RecordingConfig{}, host).value().start().value();
    host->last_stream()->deliver_i16(std::vector<std::int16_t>(10, 1));
    recorder.sample_buffer()->broken = true;
    host->last_stream()->deliver_i16(std::vector<std::int16_t>(10, 1));
    // Each stop consumes the recorder. Only one arm of the conditional runs, so it is moved from
    // once per round.
    const std::string error = discard ? std::move(recorder).stop_discarding_samples().error().chain()
                                      : std::move(recorder).stop().error().chain();
    EXPECT_EQ(error, "audio sample buffer lock poisoned");
  }
}

TEST(Recorder, AResumedRecorderHoldsOnlyTheAudioAfterTheResume) {
  auto host = host_with({device("a", "Mic")}, "a");
  auto first = Recorder::prepare(RecordingConfig{}, host).value().start().value();
  host->last_stream()->deliver_i16(std::vector<std::int16_t>(1000, 7));
  ASSERT_TRUE(std::move(first).stop_discarding_samples().has_value());
  auto second = Recorder::prepare(RecordingConfig{}, host).value().start().value();
  host->last_stream()->deliver_i16(std::vector<std::int16_t>(33, -7));
  auto audio = std::move(second).stop().value();
  // Of 33 samples the last one waits, leaving 32, or 2 ms at 16000 Hz. A sample carried over from
  // the first recorder would make it 33 and put a 7 in front.
  EXPECT_EQ(audio.samples, std::vector<std::int16_t>(32, scaled(-7 / 32768.0f)));
  EXPECT_EQ(audio.duration_ms, 2u);
}

// Taking ints lets character literals and values above 127 share one list without narrowing
// errors.
std::vector<std::uint8_t> bytes_of(std::initializer_list<int> values) {
  return std::vector<std::uint8_t>(values.begin(), values.end());
}

TEST(WavBytes, WritesTheHeaderForTheChannelCount) {
  const auto mono = wav_bytes(RecordedAudio{.samples = {1, -2}, .duration_ms = 0, .sample_rate = 16000, .channels = 1});
  ASSERT_TRUE(mono.has_value());
  // Multi-byte fields are little-endian. Two 16-bit samples make 4 data bytes, and the RIFF size
  // is 36 + 4 = 40 because it leaves out its own 8-byte chunk header. The byte rate is 16000 * 2 =
  // 32000, stored as 0x00, 0x7D.
  EXPECT_EQ(*mono, bytes_of({'R', 'I', 'F', 'F', 40,  0,   0,   0,   'W',  'A',  'V', 'E', 'f', 'm',  't',  ' ',
                             16,  0,   0,   0,   1,   0,   1,   0,   0x80, 0x3E, 0,   0,   0,   0x7D, 0,    0,
                             2,   0,   16,  0,   'd', 'a', 't', 'a', 4,    0,    0,   0,   1,   0,    0xFE, 0xFF}));

  const auto empty = wav_bytes(RecordedAudio{.samples = {}, .duration_ms = 0, .sample_rate = 16000, .channels = 1});
  ASSERT_EQ(empty->size(), 44u);
  EXPECT_EQ(std::vector<std::uint8_t>(empty->begin() + 40, empty->end()), bytes_of({0, 0, 0, 0}));

  const auto three =
      wav_bytes(RecordedAudio{.samples = {1, 2, 3}, .duration_ms = 0, .sample_rate = 8000, .channels = 3});
  ASSERT_TRUE(three.has_value());
  // Three channels switch to the extensible format, whose fmt chunk has 40 bytes instead of 16.
  // The RIFF size is therefore 60 + 6 = 66, a frame takes 3 * 2 = 6 bytes, and the byte rate is
  // 8000 * 6 = 48000.
  EXPECT_EQ(*three, bytes_of({'R',  'I',  'F',  'F',  66,   0,    0,    0,    'W',  'A',  'V',  'E',  'f',  'm',  't',
                              ' ',  40,   0,    0,    0,    0xFE, 0xFF, 3,    0,    0x40, 0x1F, 0,    0,    0x80, 0xBB,
                              0,    0,    6,    0,    16,   0,    22,   0,    16,   0,    7,    0,    0,    0,    0x01,
                              0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71,
                              'd',  'a',  't',  'a',  6,    0,    0,    0,    1,    0,    2,    0,    3,    0}));

  // With both values zero the channel error wins, so channels are checked before the sample rate.
  EXPECT_EQ(wav_bytes(RecordedAudio{.samples = {}, .duration_ms = 0, .sample_rate = 0, .channels = 0}).error().chain(),
            "recording channels must be > 0");
  EXPECT_EQ(wav_bytes(RecordedAudio{.samples = {}, .duration_ms = 0, .sample_rate = 0, .channels = 1}).error().chain(),
            "recording sample_rate must be > 0");
}

// Samples are first divided by channels, dropping a partial frame, and only then turned into
// milliseconds. Three stereo samples are one frame, and 1000 / 16000 truncates to 0. A zero rate
// or channel count returns 0 instead of dividing by zero.
TEST(RecordedDuration, DividesInIntegerSteps) {
  EXPECT_EQ(recorded_duration_ms(16000, 16000, 1), 1000u);
  EXPECT_EQ(recorded_duration_ms(3, 16000, 2), 0u);
  EXPECT_EQ(recorded_duration_ms(31, 1000, 2), 15u);  // 15 whole frames, not 15.5
  EXPECT_EQ(recorded_duration_ms(10, 0, 1), 0u);
  EXPECT_EQ(recorded_duration_ms(10, 16000, 0), 0u);
}

}  // namespace
