// Speed of the data set coder on a typical worklist response identifier:
// encoding, decoding, and building plus encoding (what the C-FIND handler
// does for every matching entry). Argument 0: Implicit VR Little Endian,
// 1: Explicit VR Little Endian.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "dicom/BufData.h"
#include "dicom/DcmObj.h"
#include "dicom/DcmTag.h"

namespace {

// Argument 0 gives Implicit VR Little Endian; any other value gives Explicit VR Little Endian.
const char* SyntaxOf(int64_t arg) { return arg == 0 ? "1.2.840.10008.1.2" : "1.2.840.10008.1.2.1"; }

// An empty item, owned by a unique_ptr and moved into AddSequence.
std::unique_ptr<DcmObj> Item() { return std::make_unique<DcmObj>(); }

// About twenty keys with the Scheduled Procedure Step Sequence nested two
// levels deep and a flat Referenced Study Sequence.
void BuildResponse(DcmObj& set, const std::string& syntax) {
  set.TransferSyntax = syntax;
  // True for every syntax except Implicit VR Little Endian, so argument 1 encodes explicit VRs.
  set.ExplicitVR = syntax != "1.2.840.10008.1.2";
  set.AppendTag(0x0008, 0x0005, "ISO_IR 100");
  set.AppendTag(0x0008, 0x0050, "XR20191105");
  set.AppendTag(0x0008, 0x0090, "Doe^Referrer");
  // The Referenced Study Sequence is written flat: an undefined-length SQ, then an item start, two
  // elements, an item delimiter and a sequence delimiter. These must be appended in this order,
  // because the encoder writes them as they stand.
  set.Append(DcmTag(0x0008, 0x1110, UndefinedLength, nullptr, "SQ"));
  set.Append(DcmTag(0xFFFE, 0xE000, UndefinedLength, nullptr));
  set.AppendTag(0x0008, 0x1150, "1.2.840.10008.3.1.2.3.1");
  set.AppendTag(0x0008, 0x1155, "1.2.826.0.1.3680043.2.7351.20191105.1");
  set.Append(DcmTag(0xFFFE, 0xE00D, 0u, nullptr));
  set.Append(DcmTag(0xFFFE, 0xE0DD, 0u, nullptr));
  set.AppendTag(0x0010, 0x0010, "Doe^Jane^^Mrs");
  set.AppendTag(0x0010, 0x0020, "PID12345");
  set.AppendTag(0x0010, 0x0030, "19700101");
  set.AppendTag(0x0010, 0x0040, "F");
  set.AppendTag(0x0010, 0x2000, "None");
  set.AppendTag(0x0020, 0x000D, "1.2.826.0.1.3680043.2.7351.20191105.2");
  set.AppendTag(0x0032, 0x1032, "Smith^Requesting");
  set.AppendTag(0x0032, 0x1060, "Chest X-Ray two views");

  // The nested sequence is built inside out: the code item goes into codes, codes goes into the
  // step under 0040,0008, the step goes into steps, and steps goes into the set under 0040,0100.
  auto code = Item();
  code->AppendTag(0x0008, 0x0100, "CXR2V");
  code->AppendTag(0x0008, 0x0102, "LOCAL");
  code->AppendTag(0x0008, 0x0104, "Chest two views");
  auto codes = Item();
  codes->AddSequence(0xFFFE, 0xE000, std::move(code));
  auto step = Item();
  step->AppendTag(0x0008, 0x0060, "CR");
  step->AppendTag(0x0040, 0x0001, "STATION1");
  step->AppendTag(0x0040, 0x0002, "20191105");
  step->AppendTag(0x0040, 0x0003, "093000");
  step->AppendTag(0x0040, 0x0006, "Smith^Tech");
  step->AppendTag(0x0040, 0x0007, "Chest PA and lateral");
  step->AppendTag(0x0040, 0x0009, "SPS1");
  step->AppendTag(0x0040, 0x0010, "STATION");
  step->AddSequence(0x0040, 0x0008, std::move(codes));
  auto steps = Item();
  steps->AddSequence(0xFFFE, 0xE000, std::move(step));
  set.AddSequence(0x0040, 0x0100, std::move(steps));
  set.AppendTag(0x0040, 0x1001, "RP1");
  set.AppendTag(0x0040, 0x1003, "ROUTINE");
}

// Encodes the set with a fresh BufData and returns its bytes; Decode uses it once for setup and
// BuildAndEncode calls it every iteration.
std::vector<uint8_t> Encode(DcmObj& set) {
  BufData coder;
  coder.WriteObj(set);
  return coder.Bytes();
}

void BM_Encode(benchmark::State& state) {
  DcmObj set;
  BuildResponse(set, SyntaxOf(state.range(0)));
  size_t size = 0;
  for (auto _ : state) {
    BufData coder;
    coder.WriteObj(set);
    // The set does not change between iterations, so the size from the last pass is the size of
    // every pass.
    size = coder.Stream.Size();
    benchmark::DoNotOptimize(coder.Stream.Bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  // This counter reports the encoded length, which lets the two syntaxes be compared.
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_Encode)->Arg(0)->Arg(1);

void BM_Decode(benchmark::State& state) {
  DcmObj source;
  BuildResponse(source, SyntaxOf(state.range(0)));
  std::vector<uint8_t> bytes = Encode(source);
  for (auto _ : state) {
    DcmObj set;
    // The target takes the source's syntax and VR flag before reading, so the bytes are decoded as
    // they were encoded.
    set.TransferSyntax = source.TransferSyntax;
    set.ExplicitVR = source.ExplicitVR;
    // A new coder over the same bytes each time, so every decode starts at the first byte.
    BufData coder(bytes);
    bool ok = coder.ReadOjb(set);
    benchmark::DoNotOptimize(ok);
    // A failed decode marks the run as an error instead of reporting a time.
    if (!ok) state.SkipWithError("decoding failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_Decode)->Arg(0)->Arg(1);

void BM_BuildAndEncode(benchmark::State& state) {
  for (auto _ : state) {
    DcmObj set;
    // Building is timed together with encoding, as the C-FIND handler does both for every matching
    // entry.
    BuildResponse(set, SyntaxOf(state.range(0)));
    std::vector<uint8_t> bytes = Encode(set);
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_BuildAndEncode)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
