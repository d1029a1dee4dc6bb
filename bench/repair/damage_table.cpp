// Damages camera-like photos in common ways and reports, per kind of damage,
// what the repair engine gives back beside ImageMagick's convert and djpeg:
// files with an output, outputs at the photo's full size, outputs at 30 dB
// PSNR or more against the undamaged photo, and the engine's verdicts. A
// "repaired" verdict short of the whole picture is listed by name.
//
// A peer that is not installed is skipped with a line saying so. Options:
//   --details      one line per file as well
//   --variants N   random placements per scan-damage kind (default 2)
//   --threads N    files repaired at once (default 4)
//   --log TEXT     the engine's log of the files whose folder name holds TEXT
//   --keep         leave the damaged files and outputs in the temporary folder
//   --only TEXT    only the kinds whose name holds TEXT
//   --corpus-seed N  other pictures of the intact corpus's kinds and of the small
//                  photos with restart intervals (default 0)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/repair/damage_kinds.h"
#include "bench/repair/intact_corpus.h"
#include "repair/jpeg_quality.h"
#include "repair/repairer.h"
#include "suite/jpeg/jpeg_codec.h"
#include "suite/pixels.h"
#include "suite/platform/process.h"
#include "suite/process_start.h"

namespace fs = std::filesystem;
using namespace tess;
using namespace tess::repair;
using namespace tess::repair::bench;

namespace {

constexpr double GOOD_DB = 30.0;

struct Outcome {
  bool output = false;  // something viewable came out
  bool full = false;    // at the photo's own size
  double psnr = -1.0;   // against the undamaged photo; -1 when not full size
  bool good() const { return full && psnr >= GOOD_DB; }
};

struct Case {
  std::size_t photo = 0;
  std::string photo_name;
  DamageKind kind;
  unsigned variant = 0;
  fs::path file;
  Outcome convert, djpeg, engine;
  std::string status;
  std::string best;  // the engine's best output's file name
  double engine_ms = 0.0;
  std::string log;  // kept for --log
};

struct Peer {
  std::string name;
  std::vector<std::string> (*argv)(const std::string& in, const std::string& out);
  bool present = false;
};

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A binary PGM (P5) or PPM (P6) of 8-bit samples, as both peers write them.
std::optional<Image> read_pnm(const fs::path& p) {
  const Bytes b = read_file(p);
  std::size_t i = 0;
  auto token = [&]() -> std::string {
    while (i < b.size()) {
      if (b[i] == '#')
        while (i < b.size() && b[i] != '\n') ++i;
      else if (std::isspace(b[i]))
        ++i;
      else
        break;
    }
    std::string t;
    while (i < b.size() && !std::isspace(b[i])) t.push_back(static_cast<char>(b[i++]));
    return t;
  };
  const std::string magic = token();
  if (magic != "P5" && magic != "P6") return std::nullopt;
  const int w = std::atoi(token().c_str());
  const int h = std::atoi(token().c_str());
  const int maxval = std::atoi(token().c_str());
  ++i;
  if (w <= 0 || h <= 0 || maxval != 255) return std::nullopt;
  auto img = make_canvas(w, h, magic == "P5" ? PixelMode::Grey : PixelMode::Rgb);
  if (!img || b.size() - i < img->pixels.size()) return std::nullopt;
  std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(i), img->pixels.size(), img->pixels.begin());
  return img;
}

// What a viewer shows of an engine output: a tolerant decode of a JPEG, or the PNG.
std::optional<Image> read_output(const fs::path& p) {
  const Bytes b = read_file(p);
  if (b.size() > 8 && b[0] == 0x89 && b[1] == 'P') {
    auto px = tess::load_pixels(p, 1 << 16, 1 << 16, nullptr, {.apply_orientation = false});
    if (!px) return std::nullopt;
    auto img = make_canvas(px->width, px->height, PixelMode::Rgb);
    for (std::size_t k = 0; k < static_cast<std::size_t>(px->width) * px->height; ++k)
      std::copy_n(px->data.begin() + static_cast<std::ptrdiff_t>(k * px->channels), 3,
                  img->pixels.begin() + static_cast<std::ptrdiff_t>(k * 3));
    return img;
  }
  DecodeResult d = decode_jpeg(b, DecodeMode::Tolerant);
  if (!d) return std::nullopt;
  return std::move(*d.image);
}

Outcome judge(const std::optional<Image>& got, const Image& want) {
  Outcome o;
  if (!got || got->empty()) return o;
  o.output = true;
  if (got->width != want.width || got->height != want.height) return o;
  o.full = true;
  const Image a = got->mode == want.mode ? *got : convert(*got, PixelMode::Grey);
  const Image b = got->mode == want.mode ? want : convert(want, PixelMode::Grey);
  double se = 0;
  for (std::size_t k = 0; k < a.pixels.size(); ++k) {
    const double d = static_cast<double>(a.pixels[k]) - b.pixels[k];
    se += d * d;
  }
  const double mse = se / static_cast<double>(a.pixels.size());
  o.psnr = mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
  return o;
}

std::vector<std::string> convert_argv(const std::string& in, const std::string& out) {
  return {"convert", in, "ppm:" + out};
}
std::vector<std::string> djpeg_argv(const std::string& in, const std::string& out) {
  return {"djpeg", "-outfile", out, in};
}

bool peer_present(const std::string& name) {
  const auto r = tess::platform::run_process({name, "-version"},
                                             {.timeout = std::chrono::milliseconds(10000)});
  return r.started && !r.timed_out && r.signal == 0;
}

Outcome run_peer(const Peer& peer, const fs::path& in, const Image& want) {
  if (!peer.present) return {};
  const fs::path out = in.parent_path() / (peer.name + ".pnm");
  tess::platform::run_process(peer.argv(in.string(), out.string()),
                              {.timeout = std::chrono::milliseconds(120000)});
  std::error_code ec;
  return fs::exists(out, ec) ? judge(read_pnm(out), want) : Outcome{};
}

// The verdict's word; an older engine, measured for comparison, gives the word itself.
[[maybe_unused]] std::string verdict_word(const std::string& word) { return word; }
template <class Status>
std::string verdict_word(Status status) {
  return std::string(status_word(status));
}

void run_engine(Case& c, const fs::path& out_dir, const Image& want, bool keep_log) {
  Bytes data = read_file(c.file);
  const int q = estimate_jpeg_quality(data);
  const auto t0 = std::chrono::steady_clock::now();
  JpegRepairer r(std::move(data), c.file.string(), out_dir, {}, q);
  r.repair([&](const std::string& stage, const std::string& line) {
    if (keep_log) c.log += "[" + stage + "] " + line + "\n";
  });
  c.engine_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  c.status = verdict_word(r.result.final_status);
  if (const auto best = r.result.best_output()) {
    c.best = fs::path(*best).filename().string();
    c.engine = judge(read_output(*best), want);
  }
}

std::string slug(const DamageKind& k) {
  std::string s;
  for (char ch : k.name) s.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
  return k.sibling ? s + "_sib" : s;
}

std::string label(const DamageKind& k) { return k.sibling ? k.name + " (sibling)" : k.name; }

struct Tally {
  int files = 0;
  int out[3] = {}, full[3] = {}, good[3] = {};
  std::map<std::string, int> statuses;
  int short_of_whole = 0;
  void add(const Case& c) {
    ++files;
    const Outcome* o[3] = {&c.convert, &c.djpeg, &c.engine};
    for (int k = 0; k < 3; ++k) {
      out[k] += o[k]->output;
      full[k] += o[k]->full;
      good[k] += o[k]->good();
    }
    ++statuses[c.status];
    short_of_whole += c.status == "repaired" && !c.engine.good();
  }
};

std::string cell(const Tally& t, int k, const std::vector<Peer>& peers) {
  if (k < 2 && !peers[k].present) return "skipped";
  return std::to_string(t.out[k]) + " / " + std::to_string(t.full[k]) + " / " +
         std::to_string(t.good[k]);
}

void print_row(const std::string& name, const Tally& t, const std::vector<Peer>& peers) {
  auto n = [&](const char* s) {
    const auto it = t.statuses.find(s);
    return it == t.statuses.end() ? 0 : it->second;
  };
  std::printf("| %-26s | %5d | %-13s | %-13s | %-13s | %3d / %3d / %3d | %5d |\n", name.c_str(),
              t.files, cell(t, 0, peers).c_str(), cell(t, 1, peers).c_str(),
              cell(t, 2, peers).c_str(), n("repaired"), n("partial"), n("failed"),
              t.short_of_whole);
}

struct Options {
  bool details = false;
  unsigned variants = 2;
  unsigned threads = 4;
  std::string log;  // folder-name text whose files' logs are printed
  bool keep = false;
  std::string only;  // kind-name text; empty for every kind
  unsigned corpus_seed = 0;
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--details")
      o.details = true;
    else if (a == "--variants" && i + 1 < argc)
      o.variants = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    else if (a == "--threads" && i + 1 < argc)
      o.threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    else if (a == "--keep")
      o.keep = true;
    else if (a == "--log" && i + 1 < argc)
      o.log = argv[++i];
    else if (a == "--only" && i + 1 < argc)
      o.only = argv[++i];
    else if (a == "--corpus-seed" && i + 1 < argc)
      o.corpus_seed = static_cast<unsigned>(std::max(0, std::atoi(argv[++i])));
  }
  return o;
}

bool random_placement(const std::string& kind) {
  return kind == "4 KiB zeroed" || kind == "random byte runs" || kind == "one bit flipped" ||
         kind == "bytes inserted";
}

bool wanted(const Options& opt, const DamageKind& kind) {
  return opt.only.empty() || label(kind).find(opt.only) != std::string::npos;
}

// One restart interval of `good` damaged the way a bad bit or a few bad
// bytes leave it: a bit flipped (mode 0), or 1-3 bytes zeroed (1) or random
// (2), never making a marker. Empty when there are too few intervals.
Bytes one_interval_damaged(const Bytes& good, std::mt19937& rng, int mode) {
  std::vector<std::size_t> rst;
  for (std::size_t i = scan_start(good); i + 1 < good.size(); ++i)
    if (good[i] == 0xFF && good[i + 1] >= 0xD0 && good[i + 1] <= 0xD7) rst.push_back(i);
  if (rst.size() < 4) return {};
  const std::size_t k = 1 + rng() % (rst.size() - 2);
  const std::size_t a = rst[k] + 2, span = rst[k + 1] - a;
  if (span < 2) return {};
  Bytes b = good;
  const std::size_t at = a + rng() % span;
  if (mode == 0) {
    b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    if (b[at] == 0xFF) b[at] = 0xFE;
    return b;
  }
  const std::size_t n = std::min<std::size_t>(a + span - at, 1 + rng() % 3);
  for (std::size_t i = at; i < at + n; ++i)
    b[i] = mode == 1 ? 0 : static_cast<std::uint8_t>(std::min<unsigned>(rng() & 0xFF, 0xFE));
  return b;
}

// Writes every damaged file into a folder of its own (with the sibling photo
// where the kind has one) and lists the cases. The intact corpus's pictures
// are appended to `photos`, each a case of "intact <content>".
std::vector<Case> lay_out(const fs::path& root, std::vector<Photo>& photos,
                          const std::vector<Photo>& siblings, const Options& opt) {
  const auto specs = table_photos();
  std::vector<Case> cases;
  auto add = [&](Case c, const std::string& dir_name, const Bytes& bytes) {
    const fs::path dir = root / dir_name;
    fs::create_directories(dir);
    c.file = dir / "IMG_0001.jpg";
    write_file(c.file, bytes);
    if (c.kind.sibling) write_file(dir / "IMG_0002.jpg", siblings[c.photo].jpeg);
    cases.push_back(std::move(c));
  };
  for (std::size_t p = 0; p < specs.size(); ++p)
    for (const auto& kind : damage_kinds())
      for (unsigned v = 0; v < (random_placement(kind.name) ? opt.variants : 1); ++v) {
        if (!wanted(opt, kind)) continue;
        const Bytes damaged = damage(photos[p].jpeg, photos[p].pixels, kind.name, v + 1);
        if (damaged.empty()) continue;  // the kind does not apply to this photo
        add({p, specs[p].name, kind, v}, specs[p].name + "-" + slug(kind) + "-" + std::to_string(v),
            damaged);
      }
  for (auto& shot : intact_corpus(8, opt.corpus_seed)) {
    const DamageKind kind{"intact " + shot.content};
    if (!wanted(opt, kind)) continue;
    DecodeResult d = decode_jpeg(shot.jpeg, DecodeMode::Strict);
    if (!d) throw std::runtime_error("corpus picture does not decode: " + shot.name);
    photos.push_back({shot.jpeg, std::move(*d.image)});
    add({photos.size() - 1, shot.name, kind, 0}, "corpus-" + shot.name, shot.jpeg);
  }
  const DamageKind aligned{"intact block-aligned"};
  if (wanted(opt, aligned))
    for (auto& shot : block_aligned_corpus(opt.corpus_seed)) {
      DecodeResult d = decode_jpeg(shot.jpeg, DecodeMode::Strict);
      if (!d) throw std::runtime_error("corpus picture does not decode: " + shot.name);
      photos.push_back({shot.jpeg, std::move(*d.image)});
      add({photos.size() - 1, shot.name, aligned, 0}, "aligned-" + shot.name, shot.jpeg);
    }
  // Small photos with restart intervals of 1-3 MCUs: undamaged, and with one
  // interval damaged, whose box may be a single MCU. Pictures of their own,
  // so the other kinds keep theirs.
  const DamageKind small_intact{"intact small, restarts"};
  const DamageKind small_damaged{"small, one interval damaged"};
  if (!wanted(opt, small_intact) && !wanted(opt, small_damaged)) return cases;
  const auto contents = intact_contents();
  for (std::size_t ci = 0; ci < contents.size(); ++ci)
    for (int rst : {1, 2, 3}) {
      const int w = rst == 2 ? 200 : 160, h = w * 3 / 4;
      std::mt19937 rng(static_cast<unsigned>(ci) * 7717u + static_cast<unsigned>(rst) * 31u + 5u +
                       opt.corpus_seed * 104729u);
      const Sampling smp =
          (ci + static_cast<std::size_t>(rst)) % 2 ? Sampling::S420 : Sampling::S444;
      const PhotoSpec spec{"small", w, h, 90, false, rst, false, false, smp};
      const Bytes good = damage_detail::compress(contents[ci].draw(w, h, rng), spec);
      DecodeResult d = decode_jpeg(good, DecodeMode::Strict);
      if (!d) throw std::runtime_error("small picture does not decode");
      photos.push_back({good, std::move(*d.image)});
      const std::string name = slug(DamageKind{contents[ci].name}) + "-" + std::to_string(w) +
                               "-rst" + std::to_string(rst);
      if (wanted(opt, small_intact))
        add({photos.size() - 1, name, small_intact, 0}, "small-" + name, good);
      for (unsigned v = 0; v < 6 && wanted(opt, small_damaged); ++v) {
        const Bytes bad = one_interval_damaged(good, rng, static_cast<int>(v % 3));
        if (!bad.empty())
          add({photos.size() - 1, name, small_damaged, v},
              "small-" + name + "-damaged-" + std::to_string(v), bad);
      }
    }
  return cases;
}

void run_cases(std::vector<Case>& cases, const std::vector<Photo>& photos,
               const std::vector<Peer>& peers, const fs::path& out_dir, const Options& opt) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < opt.threads; ++t)
    pool.emplace_back([&] {
      for (std::size_t i = next++; i < cases.size(); i = next++) {
        Case& c = cases[i];
        const Image& want = photos[c.photo].pixels;
        c.convert = run_peer(peers[0], c.file, want);
        c.djpeg = run_peer(peers[1], c.file, want);
        const std::string folder = c.file.parent_path().filename().string();
        run_engine(c, out_dir, want, !opt.log.empty() && folder.find(opt.log) != std::string::npos);
      }
    });
  for (auto& th : pool) th.join();
}

void print_details(const std::vector<Case>& cases) {
  std::printf(
      "\n| photo | damage | v | convert dB | djpeg dB | engine dB | status | best output | ms |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  auto db = [](const Outcome& o) {
    if (!o.output) return std::string("none");
    if (!o.full) return std::string("size");
    std::ostringstream s;
    s.precision(1);
    s << std::fixed << o.psnr;
    return s.str();
  };
  for (const auto& c : cases)
    std::printf("| %s | %s | %u | %s | %s | %s | %s | %s | %.1f |\n", c.photo_name.c_str(),
                label(c.kind).c_str(), c.variant, db(c.convert).c_str(), db(c.djpeg).c_str(),
                db(c.engine).c_str(), c.status.c_str(), c.best.c_str(), c.engine_ms);
}

}  // namespace

int main(int argc, char** argv) {
  tess::start_process();
  const Options opt = parse_options(argc, argv);
  std::vector<Peer> peers{{"convert", convert_argv}, {"djpeg", djpeg_argv}};
  for (auto& p : peers) {
    p.present = peer_present(p.name);
    if (!p.present)
      std::printf("%s: not installed or not runnable here; its columns are skipped\n",
                  p.name.c_str());
  }

  // A folder of its own, so that two runs at once never share files.
  std::string root_name =
      (fs::temp_directory_path() / "tessavane-bench-damage-table-XXXXXX").string();
  if (!::mkdtemp(root_name.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = root_name;
  std::vector<Photo> photos, siblings;
  for (const auto& spec : table_photos()) {
    photos.push_back(make_photo(spec, 1));
    siblings.push_back(make_photo(spec, 2));
  }
  std::vector<Case> cases = lay_out(root / "in", photos, siblings, opt);
  const auto t0 = std::chrono::steady_clock::now();
  run_cases(cases, photos, peers, root / "out", opt);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  std::printf(
      "\nPer kind of damage: outputs / at full size / at %.0f dB or more, and the "
      "engine's verdicts.\n\n",
      GOOD_DB);
  std::printf(
      "| %-26s | files | convert       | djpeg         | engine        | repaired/partial/"
      "failed | short |\n",
      "damage");
  std::printf("|---|---|---|---|---|---|---|\n");
  std::map<std::string, Tally> by_kind;
  std::vector<std::string> order;
  Tally total;
  for (const auto& c : cases) {
    const std::string k = label(c.kind);
    if (!by_kind.count(k)) order.push_back(k);
    by_kind[k].add(c);
    total.add(c);
  }
  for (const auto& k : order) print_row(k, by_kind[k], peers);
  print_row("all", total, peers);
  std::printf(
      "\n\"short\": \"repaired\" verdicts whose best output is not full size at %.0f dB "
      "or more.\n",
      GOOD_DB);
  for (const auto& c : cases)
    if (c.status == "repaired" && !c.engine.good())
      std::printf("  short of whole: %s (%s, %.1f dB)\n", c.file.string().c_str(),
                  c.engine.full ? "full size" : "not full size", c.engine.psnr);
  // A file of another format must be left alone: no output, no verdict but "failed".
  int offered = 0;
  for (const auto& c : cases)
    if (c.kind.name.starts_with("not a JPEG") && (c.status != "failed" || !c.best.empty())) {
      ++offered;
      std::printf("  offered for a file that is not a JPEG: %s (%s, %s)\n", c.file.string().c_str(),
                  c.status.c_str(), c.best.c_str());
    }
  std::printf("Files not JPEG with something offered: %d\n", offered);
  int alarms = 0;
  for (const auto& c : cases) alarms += c.kind.name.starts_with("intact") && c.status != "repaired";
  std::printf("Intact files not called \"repaired\": %d\n", alarms);

  if (cases.empty()) {
    std::printf("no kind of damage matches --only %s\n", opt.only.c_str());
    return 1;
  }
  std::vector<double> ms;
  for (const auto& c : cases) ms.push_back(c.engine_ms);
  std::sort(ms.begin(), ms.end());
  double load[1] = {0};
  getloadavg(load, 1);
  std::printf("\n%zu files in %.1f s; engine per file: median %.0f ms, worst %.0f ms; load %.1f\n",
              cases.size(), seconds, ms[ms.size() / 2], ms.back(), load[0]);
  if (opt.details) print_details(cases);
  for (const auto& c : cases)
    if (!c.log.empty())
      std::printf("\n%s:\n%s", c.file.parent_path().filename().string().c_str(), c.log.c_str());
  if (opt.keep)
    std::printf("\nfiles kept in %s\n", root.c_str());
  else
    fs::remove_all(root);
  return 0;
}
