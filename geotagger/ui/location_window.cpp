/*
 * Shows one photo's location fields as an editable form and writes the entered texts back through
 * ExifTool. The constructor builds the widgets and starts a detached worker that reads the
 * metadata and decodes a thumbnail; its result is posted back to the Tk thread, where the rows are
 * filled and Save is enabled. Saving takes the same route: texts are collected on the Tk thread,
 * ExifTool runs on a worker, and the status is posted back. Row state sits in parallel vectors
 * indexed like LOCATION_FIELDS. Workers share an atomic back-pointer, so a result that arrives
 * after the window object is gone is dropped.
 */
#include "geotagger/ui/location_window.h"

#include <mutex>
#include <thread>

#include "geotagger/location_io.h"
#include "suite/corrupt_register.h"
#include "suite/exiftool.h"
#include "suite/log.h"
#include "suite/tk/dialogs.h"
#include "suite/tk/theme.h"
#include "suite/tk/tooltip.h"

namespace tess::geotagger::ui {

namespace {

using tk::font;

// Warn leaves the switch and shares the last return, so a value outside the three tones also gets
// the warning colour instead of running off the end.
std::string_view tone_colour(const Palette& pal, SaveTone tone) {
  switch (tone) {
    case SaveTone::Success:
      return pal.C_SUCCESS;
    case SaveTone::Error:
      return pal.C_ERROR;
    case SaveTone::Warn:
      break;
  }
  return pal.C_WARN;
}

}  // namespace

// build() has to come before start_read(), because the posted result writes to the labels,
// variables and Save button that build() creates.
LocationWindow::LocationWindow(tk::Tk& tk, std::filesystem::path file, LocationWindowOptions opts)
    : tk_(tk),
      file_(std::move(file)),
      opts_(std::move(opts)),
      pal_(palette_for(ProgramId::Marrowick)),
      alive_(std::make_shared<std::atomic<LocationWindow*>>(this)) {
  build();
  start_read();
}

// Detached workers are not joined. They keep the shared atomic alive, find null in it when their
// result is delivered, and return without touching the destroyed window.
LocationWindow::~LocationWindow() { alive_->store(nullptr); }

void LocationWindow::build() {
  tk::apply_theme(tk_, pal_);
  top_ = tk_.root();
  tk_.call("wm", "title", top_, "Location Data — " + file_.filename().string());
  tk_.call("wm", "geometry", top_, "520x580");
  tk_.call("wm", "minsize", top_, 420, 460);
  top_.configure("-bg", pal_.C_BG);

  auto header = tk_.create("frame", top_, "-bg", pal_.C_BG, "-padx", 16, "-pady", 10);
  header.pack("-fill", "x");
  thumb_ = tk_.create("label", header, "-bg", pal_.C_BG);
  thumb_.pack("-side", "left", "-padx", tk::list(0, 12));
  auto info = tk_.create("frame", header, "-bg", pal_.C_BG);
  info.pack("-side", "left", "-fill", "both", "-expand", true);
  tk_.create("label", info, "-text", file_.filename().string(), "-font",
             font("Segoe UI", 11, "bold"), "-fg", pal_.C_TEXT, "-bg", pal_.C_BG, "-anchor", "w")
      .pack("-fill", "x");
  info_gps_ = tk_.create("label", info, "-text", "", "-font", font("Segoe UI", 8), "-fg",
                         pal_.C_TEXT_DIM, "-bg", pal_.C_BG, "-anchor", "w");
  info_gps_.pack("-fill", "x");
  tk_.create("label", info, "-text", file_.string(), "-font", font("Segoe UI", 7), "-fg",
             pal_.C_TEXT_DIM, "-bg", pal_.C_BG, "-anchor", "w", "-justify", "left", "-wraplength",
             380)
      .pack("-fill", "x");
  tk_.create("frame", top_, "-height", 2, "-bg", pal_.C_ACCENT).pack("-fill", "x", "-padx", 16);

  // The button row is packed before the rows so a small window cuts the rows, never the buttons.
  auto buttons = tk_.create("frame", top_, "-bg", pal_.C_BG, "-padx", 16, "-pady", 10);
  buttons.pack("-side", "bottom", "-fill", "x");
  save_btn_ =
      tk_.create("button", buttons, "-text", "Save", "-font", font("Segoe UI", 10, "bold"), "-fg",
                 "#ffffff", "-bg", pal_.C_ACCENT, "-activebackground", pal_.C_ACCENT_HOVER,
                 "-activeforeground", "#ffffff", "-relief", "flat", "-bd", 0, "-padx", 24, "-pady",
                 6, "-cursor", "hand2", "-state", "disabled");
  save_btn_.configure("-command", tk_.command([this] { _save(); }, save_btn_));
  save_btn_.pack("-side", "right");
  auto close = tk_.create("button", buttons, "-text", "Close", "-font", font("Segoe UI", 10), "-fg",
                          pal_.C_TEXT_DIM, "-bg", pal_.C_BORDER, "-relief", "flat", "-bd", 0,
                          "-padx", 16, "-pady", 6, "-cursor", "hand2");
  close.configure("-command", tk_.command([this] { top_.destroy(); }, close));
  close.pack("-side", "right", "-padx", tk::list(0, 8));
  status_lbl_ = tk_.create("label", buttons, "-text", "", "-font", font("Segoe UI", 8), "-fg",
                           pal_.C_TEXT_DIM, "-bg", pal_.C_BG, "-anchor", "w", "-justify", "left");
  status_lbl_.pack("-side", "left", "-fill", "x", "-expand", true);
  // The status wraps inside the room the buttons leave.
  status_lbl_.bind("<Configure>", [this](const tk::Event& e) {
    // A label of 200 pixels wraps at 196. Tiny widths, as reported before the layout settles, are
    // ignored: 1 - 4 would give -3, and Tk does not wrap at all for zero or less.
    if (e.width > 20) status_lbl_.configure("-wraplength", e.width - 4);
  });

  rows_frame_ = tk_.create("frame", top_, "-bg", pal_.C_BG, "-padx", 16, "-pady", 8);
  rows_frame_.pack("-fill", "both", "-expand", true);
  build_rows(rows_frame_);
}

// Adds one entry per field to vars_, entries_, markers_ and tips_, so index i means the same row
// in each of them. Description gets a variable too, although its text widget is not tied to it,
// because skipping it would shift the later rows.
void LocationWindow::build_rows(const tk::Widget& parent) {
  for (std::size_t i = 0; i < LOCATION_FIELDS.size(); ++i) {
    const LocationRow& row = LOCATION_FIELDS[i];
    auto line = tk_.create("frame", parent, "-bg", pal_.C_BG);
    line.pack("-fill", "x", "-pady", 3);
    tk_.create("label", line, "-text", row.label, "-font", font("Segoe UI", 9, "bold"), "-fg",
               pal_.C_TEXT_DIM, "-bg", pal_.C_BG, "-width", 14, "-anchor", "w")
        .pack("-side", "left");
    auto marker = tk_.create("label", line, "-text", "⚠", "-font", font("Segoe UI", 10), "-fg",
                             pal_.C_WARN, "-bg", pal_.C_BG, "-cursor", "hand2");
    vars_.push_back(std::make_unique<tk::Var>(tk_, ""));
    tk::Widget editor;
    if (row.label == "Description") {
      editor = tk_.create("text", line, "-height", 3, "-wrap", "word", "-font", font("Segoe UI", 9),
                          "-bg", pal_.C_INPUT_BG, "-fg", pal_.C_TEXT, "-relief", "solid", "-bd", 1,
                          "-width", 10);
      desc_ = editor;
    } else {
      editor = tk_.create("entry", line, "-textvariable", vars_.back()->name(), "-font",
                          font("Segoe UI", 9), "-bg", pal_.C_INPUT_BG, "-fg", pal_.C_TEXT,
                          "-relief", "solid", "-bd", 1, "-width", 10);
    }
    editor.pack("-side", "left", "-fill", "x", "-expand", true);
    entries_.push_back(editor);
    markers_.push_back(marker);  // packed once the copies are known to differ
    tips_.emplace_back();
  }
}

// The worker gets copies of the path and options and never uses `this`, since the window may be
// destroyed while ExifTool is still running.
void LocationWindow::start_read() {
  auto alive = alive_;
  const auto file = file_;
  const auto opts = opts_;
  std::thread([alive, file, opts] {
    const bool found = opts.find_exiftool ? opts.find_exiftool() : init_exiftool();
    std::optional<LocationRead> read;
    // Without ExifTool `read` stays empty, which the posted part takes as the signal to report the
    // problem and close. A failed read is different: it arrives as a LocationRead with its error
    // set.
    if (found) read = read_location_data(file, opts.run);
    std::string why;
    auto pixels = load_pixels(file, 80, 80, &why);
    if (!pixels) {
      log::warning("location window: no thumbnail for " + file.string() + ": " + why);
      flag_corrupt(file);
    }
    tk::post([alive, read = std::move(read), pixels = std::move(pixels)]() mutable {
      LocationWindow* self = alive->load();
      // Two cases end here: the object is gone, or it still exists but the user has already closed
      // its Tk window.
      if (!self || !self->top_.exists()) return;
      if (pixels) {
        // The label refers to the image by name, so the window keeps the PhotoImage in a member
        // for as long as it is shown. It is made here because Tk objects belong to the
        // interpreter's thread, while the worker handled plain pixels.
        self->thumb_img_ = std::make_unique<tk::PhotoImage>(self->tk_, *pixels);
        self->thumb_.configure("-image", self->thumb_img_->name());
      } else {
        self->tk_.call("pack", "forget", self->thumb_);
      }
      if (!read) {
        tk::show_error(self->tk_, "Error", "exiftool not found!", self->top_);
        // The user may have closed the window while the error box was open, hence the second check
        // before destroying it.
        if (self->top_.exists()) self->top_.destroy();
        return;
      }
      self->show_read(*read);
    });
  }).detach();
}

void LocationWindow::show_read(const LocationRead& read) {
  if (read.error)
    tk::show_warning(tk_, "Read error", "Could not read EXIF data:\n" + *read.error, top_);
  // The warning box lets events through, so the window can be closed before it returns; the
  // widgets below would then no longer exist.
  if (!top_.exists()) return;
  info_gps_.configure("-text", gps_line(read.data));
  for (std::size_t i = 0; i < LOCATION_FIELDS.size(); ++i) {
    const LocationRow& row = LOCATION_FIELDS[i];
    const RowState st = row_state(read.data, row);
    vars_[i]->set(st.value);
    // The text widget has no -textvariable, so setting the row's variable does not reach it and
    // its content is replaced by hand.
    if (LOCATION_FIELDS[i].label == "Description") {
      desc_("delete", "1.0", "end");
      desc_("insert", "1.0", st.value);
    }
    if (st.mismatch) {
      tips_[i] = "IPTC/XMP mismatch!\nIPTC: " + st.first + "\nXMP: " + st.second;
      markers_[i]->pack("-side", "left", "-padx", tk::list(2, 0));
      tk::ToolTip::attach(*markers_[i], tips_[i]);
    }
  }
  // Save starts out disabled and is enabled here, after the rows are filled, so a click cannot
  // send the still empty rows.
  loaded_ = true;
  save_btn_.configure("-state", "normal");
}

// Returns one text per field in LOCATION_FIELDS order. Tk keeps a newline at the end of a text
// widget; "end-1c" leaves it out, so an untouched "Lake" comes back as "Lake" and not "Lake\n".
std::vector<std::string> LocationWindow::entered_texts() const {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < LOCATION_FIELDS.size(); ++i) {
    if (LOCATION_FIELDS[i].label == "Description")
      texts.push_back(desc_("get", "1.0", "end-1c").str());
    else
      texts.push_back(vars_[i]->str());
  }
  return texts;
}

void LocationWindow::_save() {
  // The button is disabled during a save, but this method is public and can be called directly, so
  // the flag is what keeps two saves from overlapping.
  if (saving_) return;
  const auto args = location_save_args(entered_texts(), file_);
  if (!args) {
    set_status(std::string(NOTHING_TO_SAVE), pal_.C_WARN);
    return;
  }
  last_args_ = *args;
  saving_ = true;
  save_btn_.configure("-state", "disabled");
  set_status("Saving...", pal_.C_TEXT_DIM);
  auto alive = alive_;
  const auto run = opts_.run;
  // The texts are read while the capture is built, on the Tk thread, because the worker must not
  // query widgets.
  std::thread([alive, args = *args, texts = entered_texts(), file = file_, run] {
    EtRunResult r;
    std::vector<std::string> sent = args;
    {
      // The block is read and written under the lock, so it cannot change between.
      std::lock_guard lock(et_write_lock());
      const std::string arg = args.back();
      const auto block = et_iptc_block_texts({arg}, iptc_assignments(args), et_command(run))[arg];
      // The first argument list was built without knowing how the file's IPTC block encodes its
      // text. If the block turns out not to be Standard, the list is built again from the same
      // texts with that result; otherwise the first list is sent unchanged.
      if (block != IptcBlockText::Standard) sent = *location_save_args(texts, file, block);
      r = et_run(sent, run);
    }
    const SaveStatus st = save_status(r);
    tk::post([alive, st, sent = std::move(sent)] {
      LocationWindow* self = alive->load();
      if (!self || !self->top_.exists()) return;
      // Replaces the list stored before the worker started, as the block check may have led to
      // different arguments being sent.
      self->last_args_ = sent;
      self->saving_ = false;
      self->save_btn_.configure("-state", "normal");
      self->set_status(st.text, tone_colour(self->pal_, st.tone));
    });
  }).detach();
}

void LocationWindow::set_status(const std::string& text, std::string_view colour) {
  status_lbl_.configure("-text", text, "-fg", colour);
}

// Turns a label into the index shared by the row vectors. An unknown label throws
// std::out_of_range, so the accessors built on this never index with a made-up value.
int LocationWindow::row_index(std::string_view label) const {
  for (std::size_t i = 0; i < LOCATION_FIELDS.size(); ++i)
    if (LOCATION_FIELDS[i].label == label) return static_cast<int>(i);
  throw std::out_of_range("no row " + std::string(label));
}

tk::Widget LocationWindow::entry(std::string_view label) const {
  return entries_[row_index(label)];
}

std::optional<tk::Widget> LocationWindow::marker(std::string_view label) const {
  const int i = row_index(label);
  // A mismatch tip begins with fixed text and is never empty, so an empty tip means that the row's
  // two copies agreed or have not been read yet.
  if (tips_[i].empty()) return std::nullopt;
  return markers_[i];
}

std::string LocationWindow::marker_tip(std::string_view label) const {
  return tips_[row_index(label)];
}

std::string LocationWindow::status_text() const { return status_lbl_.cget("-text"); }
std::string LocationWindow::status_colour() const { return status_lbl_.cget("-fg"); }

void LocationWindow::set_row_text(std::string_view label, const std::string& text) {
  const int i = row_index(label);
  if (LOCATION_FIELDS[i].label == "Description") {
    desc_("delete", "1.0", "end");
    desc_("insert", "1.0", text);
  } else {
    vars_[i]->set(text);
  }
}

// The declaration order matters: the window holds a reference to `tk`, and being declared second
// it is destroyed first, while the interpreter still exists.
void show_location_data_window(const std::string& filepath) {
  tk::Tk tk("Marrowick");
  LocationWindow window(tk, std::filesystem::path(filepath));
  tk.mainloop();
}

}  // namespace tess::geotagger::ui
