// The modal POI chooser of a geotagging run: one dialog per cluster that needs
// a POI. The user answers with a candidate, a session name, a typed name, a
// permanent "no POI" or a skip; meanwhile they can step through the cluster's
// photos, widen the search, remove session names and pause the run.
//
// GUI thread only. The run's worker asks through its poi_chooser callback;
// the main window answers it with run_poi_chooser() on the GUI thread:
//
//   ChooserAnswer a = tk::post_wait([&] { return run_poi_chooser(tk, root, request); });
//
// which is: construct the dialog, pump the event loop until its window is
// destroyed (Tk::pump_until without a time limit), read result().
//
// Outside texts (POI and file names, typed names, status texts) reach Tk only
// as list words. Timers, posts of the wider-search thread and handlers still
// called after closing check a liveness token and do nothing once the dialog
// is closed or the object gone; threads hold only what they use.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "geotagger/overpass.h"
#include "geotagger/poi_list_model.h"
#include "geotagger/run_context.h"
#include "suite/palette.h"
#include "suite/tk/photo.h"
#include "suite/tk/tk.h"

namespace tess::geotagger::ui {

inline constexpr int FIRST_WIDER_RADIUS_M = 250;
inline constexpr int WIDER_STATUS_CHARS = 30;

// What the dialog uses from outside; the defaults are the real services.
struct PoiChooserOptions {
  // Pool of the wider search; default: the process-wide one.
  std::shared_ptr<OverpassPool> overpass;
  // Upper radius of the wider search; default: the overpass_max_search_radius_m setting.
  std::function<double()> max_search_radius_m;
  // Photos that cannot be decoded; default: the corrupt-image register.
  std::function<void(const std::filesystem::path&)> flag_corrupt;
  // The wider-search outcome log ("Wider search: 0 results..."); default: the program log.
  std::function<void(const std::string&)> log_warning;
};

// A rounded fit of width x height within max_w x max_h, never enlarged, each
// side at least 1.
struct FitSize {
  int width = 0;
  int height = 0;
};
FitSize fit_within(int width, int height, int max_w, int max_h);

using tess::scale_pixels;

class PoiChooserDialog {
 public:
  // Builds the dialog over `parent`, makes it modal and returns; the window
  // shows once the event loop runs. The request's session POI list is edited
  // in place; its candidate list is copied. A failure part-way releases the
  // grab, destroys the partial window and reaches the caller.
  PoiChooserDialog(tk::Tk& tk, const tk::Widget& parent, const ChooserRequest& request,
                   PoiChooserOptions options = {});
  // Destroys the window when it is still open (the answer stays none).
  ~PoiChooserDialog();
  PoiChooserDialog(const PoiChooserDialog&) = delete;
  PoiChooserDialog& operator=(const PoiChooserDialog&) = delete;

  // nullopt until answered: "__skip__", "__skip_permanent__" or a POI name.
  const std::optional<std::string>& result() const { return result_; }
  ChooserAnswer answer() const { return ChooserAnswer::from_result(result_); }
  // False once the window is destroyed (by an answer or otherwise).
  bool is_open() const;
  const tk::Widget& window() const { return dlg_; }

  // Handlers, public so that tests can drive what bindings would.
  void _on_select();
  void _on_custom_typing();
  void _on_ac_select();
  void _save_custom();
  void _ok();
  void _skip();
  void _fit_image();
  void _on_preview_resize();
  void _on_canvas_click(int x);
  void _navigate(int direction);
  void _toggle_pause_from_dlg();
  void _poll_overpass();
  void _search_wider();
  void _on_right_click(int y, int x_root, int y_root);
  void _remove_session_poi(std::size_t idx, const std::string& name);

  // State, for tests.
  struct Widgets {
    tk::Widget pw, left, right, info_frame, listbox, lb_scroll, bottom_container, btn_frame, ok_btn,
        skip_btn, search5x_btn, custom_frame, custom_entry, ac_listbox, cb_perm, save_btn,
        right_frame, preview_canvas, counter_label, filepath_label, gps_label, pause_btn;
    tk::Widget context_menu;  // the latest Remove menu
  };
  const Widgets& widgets() const { return w_; }
  const PoiListModel& model() const { return model_; }
  const std::vector<std::filesystem::path>& filepaths() const { return filepaths_; }
  std::size_t current_idx() const { return current_idx_; }
  const std::vector<std::string>& ac_names() const { return ac_names_; }
  const std::vector<std::string>& nav_arrow_ids() const { return nav_arrow_ids_; }
  tk::Var& custom_var() { return *custom_var_; }
  tk::Var& save_perm_var() { return *save_perm_var_; }
  std::optional<int> wider_radius() const { return wider_radius_; }
  bool overpass_added() const { return overpass_added_; }
  bool polling() const { return polls_; }
  // The decode the preview shows, or null (none yet, or the photo failed).
  const tk::Pixels* original_image() const { return original_.get(); }
  // Decodes started / finished, fits drawn (for tests and benchmarks).
  int loads_started() const { return load_gen_; }
  int fits_drawn() const { return fits_drawn_; }
  bool decode_pending() const { return decode_pending_; }

 private:
  struct Token {
    PoiChooserDialog* self = nullptr;  // null once the object is gone
    bool open = true;                  // false once the window is gone
  };
  static bool live(const std::shared_ptr<Token>& tok);
  // `fn` runs only while the dialog is open and the object alive.
  std::function<void()> guarded(std::function<void(PoiChooserDialog&)> fn) const;

  void build(const tk::Widget& parent, const ChooserRequest& request);
  void build_left(const Location* geo_info);
  void build_location(const tk::Widget& parent, const Location& geo);
  void build_bottom();
  void build_right(const ChooserRequest& request, int cluster_size);
  void bind_all(bool several);
  void take_grab();
  void bind_dialog(std::string_view sequence, std::function<void(PoiChooserDialog&)> fn);
  void fill_listbox();
  void select_row(std::size_t idx);
  std::optional<std::size_t> selected_row() const;
  void close_with(std::string result);
  void _load_image(const std::filesystem::path& filepath);
  void loaded(int gen, std::shared_ptr<const tk::Pixels> pixels);
  void fitted(int gen, std::shared_ptr<tk::Pixels> scaled, FitSize size);
  void draw_photo();
  void _draw_nav_arrows(int w, int h);
  void apply_wider_results(const std::vector<PoiCandidate>& offline,
                           const std::vector<PoiCandidate>& wider_pois,
                           const std::set<std::string>& existing_names, int radius);

  tk::Tk& tk_;
  PoiChooserOptions opt_;
  Palette pal_;
  std::shared_ptr<Token> token_;
  std::vector<std::string> loose_commands_;  // the dialog's own key bindings
  tk::Widget dlg_;
  Widgets w_;

  std::shared_ptr<RunFlags> pause_flags_;
  std::string country_code_;
  std::shared_ptr<OverpassHandoff> overpass_bg_;
  std::vector<std::filesystem::path> filepaths_;
  std::size_t current_idx_ = 0;
  std::optional<std::string> result_;
  std::shared_ptr<GeoCache> cache_;
  double lat_ = 0, lon_ = 0;
  std::vector<std::string> session_names_;
  std::shared_ptr<SessionPois> session_pois_;
  PoiListModel model_;
  std::vector<std::string> ac_names_;
  std::unique_ptr<tk::Var> custom_var_, save_perm_var_;

  std::unique_ptr<tk::PhotoImage> photo_;
  std::shared_ptr<const tk::Pixels> original_;
  FitSize drawn_{};  // size of the fit on the canvas, to skip equal refits
  std::vector<std::string> nav_arrow_ids_;
  std::optional<tk::TimerId> resize_after_id_;
  int screen_w_ = 0, screen_h_ = 0;
  int load_gen_ = 0;
  int fit_gen_ = 0;
  int fits_drawn_ = 0;
  bool decode_pending_ = false;

  bool overpass_added_ = false;
  bool polls_ = false;
  std::optional<int> wider_radius_;
};

// The GUI-thread half of the run's poi_chooser callback: builds the dialog
// over `parent`, waits (event loop, no time limit) until its window is
// destroyed and returns its answer. A failure, also in the constructor, goes
// to `log_error` as "POI dialog EXCEPTION: " + text and answers none.
ChooserAnswer run_poi_chooser(tk::Tk& tk, const tk::Widget& parent, const ChooserRequest& request,
                              PoiChooserOptions options = {},
                              std::function<void(const std::string&)> log_error = {});

}  // namespace tess::geotagger::ui
