// The location data window of one photo: each location, description, keyword
// and rating field in one editable row, a "⚠" where the IPTC and XMP copies
// disagree, and Save writing the entered values to both copies. ExifTool runs
// and the thumbnail decode happen on worker threads.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "geotagger/location_data.h"
#include "suite/palette.h"
#include "suite/tk/photo.h"
#include "suite/tk/tk.h"

namespace tess::geotagger::ui {

struct LocationWindowOptions {
  EtRunOptions run;                     // the ExifTool runs
  std::function<bool()> find_exiftool;  // default init_exiftool()
};

class LocationWindow {
 public:
  // Builds the window on `tk`'s root and starts reading the photo.
  LocationWindow(tk::Tk& tk, std::filesystem::path file, LocationWindowOptions opts = {});
  ~LocationWindow();
  LocationWindow(const LocationWindow&) = delete;
  LocationWindow& operator=(const LocationWindow&) = delete;

  // The Save button's command: writes on a worker, then shows the status.
  void _save();

  // For tests and screenshots.
  bool loaded() const { return loaded_; }
  bool saving() const { return saving_; }
  tk::Widget entry(std::string_view label) const;
  tk::Widget desc_text() const { return desc_; }
  std::optional<tk::Widget> marker(std::string_view label) const;
  std::string marker_tip(std::string_view label) const;
  std::string status_text() const;
  std::string status_colour() const;
  std::vector<std::string> last_save_args() const { return last_args_; }
  void set_row_text(std::string_view label, const std::string& text);

 private:
  void build();
  void build_rows(const tk::Widget& parent);
  void start_read();
  void show_read(const LocationRead& read);
  std::vector<std::string> entered_texts() const;
  void set_status(const std::string& text, std::string_view colour);
  int row_index(std::string_view label) const;

  tk::Tk& tk_;
  std::filesystem::path file_;
  LocationWindowOptions opts_;
  Palette pal_;
  tk::Widget top_;
  tk::Widget thumb_, info_gps_, rows_frame_, status_lbl_, save_btn_, desc_;
  std::vector<std::unique_ptr<tk::Var>> vars_;
  std::vector<tk::Widget> entries_;
  std::vector<std::optional<tk::Widget>> markers_;
  std::vector<std::string> tips_;
  std::unique_ptr<tk::PhotoImage> thumb_img_;
  std::vector<std::string> last_args_;
  bool loaded_ = false;
  bool saving_ = false;
  std::shared_ptr<std::atomic<LocationWindow*>> alive_;
};

// Opens the window for `filepath` on a new Tk root, runs its loop and returns
// when the window is closed.
void show_location_data_window(const std::string& filepath);

}  // namespace tess::geotagger::ui
