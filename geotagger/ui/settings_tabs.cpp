// The Settings dialog's Distances and AI tabs.
#include <thread>
#include <variant>

#include "geotagger/settings.h"
#include "geotagger/settings_rules.h"
#include "geotagger/ui/marrowick_app.h"
#include "geotagger/ui/settings_look.h"
#include "geotagger/ui/settings_tabs.h"
#include "suite/log.h"
#include "suite/text.h"
#include "suite/tk/dialogs.h"
#include "suite/tk/tooltip.h"

namespace tess::geotagger::ui {

using tk::font;
using tk::ToolTip;
using tk::Widget;

namespace {

// Assigns `values` to S and stores it; on a failed write S is put back.
bool assign_and_store(const SettingsDialogContext& ctx,
                      const std::vector<std::pair<std::string, Json>>& values) {
  // The old values, in the order they were replaced, for the way back if the write fails.
  std::vector<std::pair<std::string, Json>> before;
  for (const auto& [key, value] : values) {
    before.emplace_back(key, S().get(key));
    S().set(key, value);
  }
  std::string error;
  // store_settings is given no values, so S must already hold the new ones when it is called.
  if (store_settings(ctx, &error)) return true;
  // Undone in memory before the error box opens, so S no longer holds the rejected values while
  // the box is up. The false result makes the caller leave the dialog open with the typed text
  // intact.
  for (const auto& [key, value] : before) S().set(key, value);
  show_save_error(ctx.tk, ctx.dlg, error);
  return false;
}

// ---- Distances ----

struct DistancesState {
  // Setting key and the variable behind its entry, in the order the rows are built. The variables
  // are owned here, so the entries keep their text for as long as this state lives.
  std::vector<std::pair<std::string, std::unique_ptr<tk::Var>>> entries;
};

// Runs on the Save button: collect the texts, parse them all, store them, close the dialog. A
// parse error or a failed write stops the sequence and leaves the dialog open for another try.
void save_distances(const SettingsDialogContext& ctx, DistancesState& st) {
  std::vector<std::pair<std::string, std::string>> texts;
  for (const auto& [key, var] : st.entries) texts.emplace_back(key, var->str());
  // Every entry is read before any is stored, so a bad one leaves S as it was.
  const DistanceParse parsed = read_distance_entries(texts);
  // The result is either a message for the user or the parsed values. Once the message case has
  // returned, std::get<0> below finds the values.
  if (const auto* message = std::get_if<std::string>(&parsed)) {
    tk::show_error(ctx.tk, "Invalid value", *message, ctx.dlg);
    return;
  }
  if (!assign_and_store(ctx, std::get<0>(parsed))) return;
  // st lives only as long as the dialog, so it must not be touched after this destroy.
  if (ctx.dlg.exists()) ctx.dlg.destroy();
}

// Only the entry variables change, so the defaults are a proposal until Save is pressed and Cancel
// still drops them. An entry whose key has no default keeps its text.
void restore_distance_defaults(DistancesState& st) {
  for (const auto& [key, var] : st.entries)
    for (const auto& [k, v] : DEFAULT_SETTINGS())
      if (k == key) var->set(setting_entry_text(v));
}

// ---- AI ----

constexpr const char* AI_KEY_TIP =
    "Your Moonshot AI API key from platform.moonshot.ai.\nSign up at "
    "https://platform.moonshot.ai/ to get one.\nYou can also use NVIDIA NIM or OpenRouter "
    "endpoints.";
constexpr const char* AI_ENDPOINT_TIP =
    "OpenAI-compatible API endpoint URL.\nDefault: https://api.moonshot.ai/v1\nAlternatives:\n"
    "  NVIDIA NIM: https://integrate.api.nvidia.com/v1\n  OpenRouter: "
    "https://openrouter.ai/api/v1\n  Together AI: https://api.together.xyz/v1";

// The AI tab's variables and the widgets its handlers change later. The dialog keeps it alive; a
// running connection test holds only a weak pointer to it. The fields are filled by
// build_ai_fields, and test_btn by build_ai_tab after that.
struct AiState {
  std::unique_ptr<tk::Var> key, endpoint, model, max_image_px, max_tokens, language, agents;
  Widget ai_key_entry, toggle_btn, test_btn;
};

// The entry's own -show option is the state, so there is no separate flag to keep in step. The
// button names what the next click will do: a masked key goes with "Show", a readable one with
// "Hide".
void toggle_key_visibility(AiState& st) {
  if (st.ai_key_entry.cget("-show") == "*") {
    st.ai_key_entry.configure("-show", "");
    st.toggle_btn.configure("-text", "Hide");
  } else {
    st.ai_key_entry.configure("-show", "*");
    st.toggle_btn.configure("-text", "Show");
  }
}

// Tests what is typed in the fields, saved or not. The variables are read here on the UI thread,
// and the worker thread gets plain string copies.
void test_ai(const SettingsDialogContext& ctx, const std::shared_ptr<AiState>& st) {
  const std::string key = trim_unicode(st->key->str());
  const std::string endpoint = trim_unicode(st->endpoint->str());
  const std::string model = trim_unicode(st->model->str());
  // Only the key is required here, and after trimming, so a key of blanks counts as empty. A blank
  // endpoint or model is passed on to the test as it is.
  if (key.empty()) {
    tk::show_warning(ctx.tk, "No API Key", "Please enter an API key first.", ctx.dlg);
    return;
  }
  // Blocks a second click while a test is running; the posted result below is what enables the
  // button again.
  st->test_btn.configure("-state", "disabled", "-text", "Testing...");
  // A weak pointer, so that a slow test does not prolong the state's life after the dialog has
  // closed.
  std::weak_ptr<AiState> weak = st;
  // The detached thread can outlive this call, so it takes its own copy of the context and not the
  // reference.
  SettingsDialogContext c = ctx;
  std::thread([weak, c, key, endpoint, model] {
    const AiTestResult r = ai_connection_test(key, endpoint, model);
    // The request ran off the UI thread to keep the window responsive; everything that touches
    // widgets goes back through post.
    tk::post([weak, c, r] {
      auto s = weak.lock();
      // A test that outlives its dialog shows nothing.
      if (!s || !s->test_btn.exists()) return;
      // Restored before the message box opens, so the button does not read "Testing..." behind a
      // finished result.
      s->test_btn.configure("-state", "normal", "-text", "Test connection");
      if (r.ok)
        tk::show_info(c.tk, "Success", r.message, c.dlg);
      else
        tk::show_error(c.tk, "Failed", r.message, c.dlg);
    });
  }).detach();
}

void save_ai(const SettingsDialogContext& ctx, AiState& st) {
  // The initialisers are positional, so their order must follow the members of AiForm. All seven
  // go in as raw text.
  const AiForm form{st.key->str(),          st.endpoint->str(),   st.model->str(),
                    st.max_image_px->str(), st.max_tokens->str(), st.language->str(),
                    st.agents->str()};
  // Unlike the distances, ai_save_values has no error result to show, so a failed write is the
  // only thing that keeps the dialog open.
  if (!assign_and_store(ctx, ai_save_values(form))) return;
  if (ctx.dlg.exists()) ctx.dlg.destroy();
}

// The variable starts with the current setting as text. The caller must keep the returned pointer
// for as long as a widget uses the variable's name.
std::unique_ptr<tk::Var> setting_var(tk::Tk& tk, const char* key) {
  return std::make_unique<tk::Var>(tk, setting_entry_text(S().get(key)));
}

void build_ai_fields(const SettingsDialogContext& ctx, const Widget& outer, AiState& st) {
  const SettingsLook look{ctx.tk, ctx.pal};
  tk::Tk& tk = ctx.tk;
  // Label width 20 and padding 2 suit most rows and keep their fields aligned; the agents row
  // passes 14 and 3 instead.
  auto row = [&](const std::string& label, int width = 20, int pad = 2) {
    Widget r = look.row(outer, pad, pad);
    look.row_label(r, label, width);
    return r;
  };
  look.caption(outer, "API KEY", 8, 2);
  look.rule(outer, 0, 6);
  Widget key_row = row("Moonshot API Key");
  st.key = setting_var(tk, "ai_api_key");
  st.ai_key_entry = look.entry(key_row, st.key->name());
  // The key starts masked, which matches the "Show" text the toggle button is created with.
  st.ai_key_entry.configure("-width", 40, "-show", "*");
  // A plain pointer is enough for the toggle's command: the button sits in the dialog, and the
  // state is kept as long as the dialog.
  AiState* raw = &st;
  st.toggle_btn = tk.create("button", key_row, "-text", "Show", "-font", font("Segoe UI", 8), "-bg",
                            ctx.pal.C_BORDER, "-fg", ctx.pal.C_TEXT, "-borderwidth", 0, "-padx", 8,
                            "-pady", 2, "-cursor", "hand2");
  st.toggle_btn.configure("-command",
                          tk.command([raw] { toggle_key_visibility(*raw); }, st.toggle_btn));
  // Tk's packer hands out space in packing order. With the button packed first it keeps its place
  // at the right, and the entry stretches over what remains.
  st.toggle_btn.pack("-side", "right", "-padx", tk::list(4, 0));
  st.ai_key_entry.pack("-side", "left", "-fill", "x", "-expand", 1);
  ToolTip::attach(st.ai_key_entry, AI_KEY_TIP);

  look.caption(outer, "ADVANCED", 16, 2);
  look.rule(outer, 0, 6);
  st.endpoint = setting_var(tk, "ai_endpoint");
  Widget ep = look.entry(row("API Endpoint"), st.endpoint->name());
  ep.configure("-width", 40);
  ep.pack("-side", "left", "-fill", "x", "-expand", 1);
  ToolTip::attach(ep, AI_ENDPOINT_TIP);

  st.model = setting_var(tk, "ai_model");
  Widget model = look.entry(row("Model name"), st.model->name());
  model.configure("-width", 30);
  model.pack("-side", "left");
  ToolTip::attach(model,
                  "Model identifier. Default: kimi-k2.5\nFor OpenRouter use: "
                  "moonshotai/kimi-k2.5");

  st.max_image_px = setting_var(tk, "ai_max_image_px");
  Widget px = look.entry(row("Max image size (px)"), st.max_image_px->name());
  px.configure("-width", 8, "-justify", "right");
  px.pack("-side", "left");
  ToolTip::attach(px,
                  "Images are resized to this max dimension before\nsending to the AI. Smaller = "
                  "cheaper, larger = more detail.\n1024 is a good balance (~¢2/image).");

  st.max_tokens = setting_var(tk, "ai_max_tokens");
  Widget tokens = look.entry(row("Max tokens"), st.max_tokens->name());
  tokens.configure("-width", 8, "-justify", "right");
  tokens.pack("-side", "left");
  ToolTip::attach(tokens,
                  "Maximum tokens for AI response.\nHigher = less chance of truncated results, but "
                  "costs more.\n4096 is recommended. Minimum 1024.");

  st.language = setting_var(tk, "ai_language");
  // State "normal" leaves the box editable, so the list is a set of suggestions and a language
  // outside it can be typed.
  Widget lang = tk.create("ttk::combobox", row("Output language"), "-textvariable",
                          st.language->name(), "-values",
                          std::vector<std::string>{"English", "Finnish", "Swedish", "Spanish",
                                                   "Italian", "German", "French", "Croatian",
                                                   "Estonian", "Portuguese", "Japanese", "Chinese"},
                          "-state", "normal", "-width", 18, "-font", font("Segoe UI", 9));
  lang.pack("-side", "left");
  ToolTip::attach(lang,
                  "Language for AI-generated descriptions and keywords.\nYou can also type a "
                  "custom language name.\nThis is written into the image IPTC metadata.");

  st.agents = setting_var(tk, "ai_agents");
  // State "readonly" limits the user to the listed counts; 7 and 9, for instance, cannot be
  // chosen.
  Widget agents =
      tk.create("ttk::combobox", row("Default agents:", 14, 3), "-textvariable", st.agents->name(),
                "-values", std::vector<std::string>{"1", "2", "3", "4", "5", "6", "8", "10"},
                "-state", "readonly", "-width", 5, "-font", font("Segoe UI", 9));
  agents.pack("-side", "left");
  ToolTip::attach(
      agents,
      "Number of parallel AI agents at startup.\nMore agents = faster analysis, but too "
      "many (>6)\nmay trigger rate limits from the AI service.\nRecommended: 3-6 "
      "agents.");
}

}  // namespace

void build_distances_tab(const SettingsDialogContext& ctx) {
  const SettingsLook look{ctx.tk, ctx.pal};
  tk::Tk& tk = ctx.tk;
  auto st = std::make_shared<DistancesState>();
  // Handed to the dialog before any handler is made, because the Save and Restore buttons below
  // keep only a raw pointer to this state.
  keep_with_dialog(ctx.dlg, st);
  Widget outer = look.tab(ctx.nb, "  Distances  ");
  // The rows come from distance_sections(). A row added there gets its entry, tooltip and place in
  // Save and Restore from this loop, with no further code here.
  for (const DistanceSection& section : distance_sections()) {
    // Upper case of the ASCII letters; the dash and "&" stay as they are.
    std::string caption = section.caption;
    // Works byte by byte: 'b' is 98, and 98 - 97 + 65 gives 66, 'B'. The bytes of a multi-byte
    // UTF-8 character lie outside a to z, so they pass through unchanged.
    for (char& c : caption)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    look.caption(outer, caption, 8, 2);
    look.rule(outer, 0, 6);
    for (const DistanceRow& r : section.rows) {
      Widget row = look.row(outer, 2, 2);
      Widget label = look.row_label(row, r.label, 26);
      // Created before the entry, which needs its name. Moving the pointer into st->entries at the
      // end of the row does not move the variable itself, so the binding holds.
      auto var = std::make_unique<tk::Var>(tk, setting_entry_text(S().get(r.key)));
      Widget entry = look.entry(row, var->name());
      entry.configure("-width", 8, "-justify", "right");
      entry.pack("-side", "left", "-padx", tk::list(0, 8));
      tk.create("label", row, "-text", r.hint, "-font", font("Segoe UI", 7), "-fg",
                ctx.pal.C_TEXT_DIM, "-bg", ctx.pal.C_BG)
          .pack("-side", "left");
      ToolTip::attach(label, r.tooltip);
      ToolTip::attach(entry, r.tooltip);
      st->entries.emplace_back(r.key, std::move(var));
    }
  }
  Widget buttons = look.row(outer, 16, 0);
  // The button handlers run long after this function has returned, so they capture a copy of the
  // context.
  SettingsDialogContext c = ctx;
  DistancesState* raw = st.get();
  Widget dlg = ctx.dlg;
  look.primary(buttons, "Save", font("Segoe UI", 10, "bold"), 24, 6,
               [c, raw] { save_distances(c, *raw); })
      .pack("-side", "left", "-padx", tk::list(0, 8));
  look.secondary(buttons, "Restore defaults", font("Segoe UI", 9), ctx.pal.C_TEXT_DIM, 16, 6,
                 [raw] { restore_distance_defaults(*raw); })
      .pack("-side", "left", "-padx", tk::list(0, 8));
  // Cancel has nothing to undo: typed text lives only in the entry variables, and S is written by
  // Save alone.
  look.secondary(buttons, "Cancel", font("Segoe UI", 9), ctx.pal.C_TEXT_DIM, 16, 6,
                 [dlg] { dlg.destroy(); })
      .pack("-side", "left");
}

void build_ai_tab(const SettingsDialogContext& ctx) {
  const SettingsLook look{ctx.tk, ctx.pal};
  tk::Tk& tk = ctx.tk;
  auto st = std::make_shared<AiState>();
  // As on the Distances tab, the dialog becomes the owner first; the raw pointers taken later rely
  // on it.
  keep_with_dialog(ctx.dlg, st);
  Widget outer = look.tab(ctx.nb, "  AI  ");
  tk.create("label", outer, "-text", "AI IMAGE ANALYSIS", "-font", font("Segoe UI", 10, "bold"),
            "-fg", ctx.pal.C_ACCENT, "-bg", ctx.pal.C_BG)
      .pack("-anchor", "w");
  look.accent_rule(outer, 2, 4);
  tk.create("label", outer, "-text",
            "Uses Kimi K2.5 vision model to identify landmarks, statues,\nbuildings, and artworks "
            "in your photos. Results are written\nto IPTC Caption and Keywords fields. Cost: "
            "~¢2/image.",
            "-font", font("Segoe UI", 9), "-fg", ctx.pal.C_TEXT_DIM, "-bg", ctx.pal.C_BG,
            "-justify", "left")
      .pack("-anchor", "w", "-pady", tk::list(0, 12));
  build_ai_fields(ctx, outer, *st);

  SettingsDialogContext c = ctx;
  Widget test_row = look.row(outer, 12, 2);
  // test_ai needs a shared pointer from which to make its own weak one. The handler locks one for
  // the length of the click, so the button's command does not itself own the state that holds the
  // button.
  std::weak_ptr<AiState> weak = st;
  st->test_btn = look.primary(test_row, "Test connection", font("Segoe UI", 9), 14, 5, [c, weak] {
    if (auto s = weak.lock()) test_ai(c, s);
  });
  st->test_btn.pack("-side", "left", "-padx", tk::list(0, 8));
  ToolTip::attach(
      st->test_btn,
      "Send a test message to verify your API key\nand endpoint are working correctly.");

  Widget ai_btn_frame = look.row(outer, 16, 0);
  AiState* raw = st.get();
  Widget dlg = ctx.dlg;
  look.primary(ai_btn_frame, "Save", font("Segoe UI", 10, "bold"), 20, 6,
               [c, raw] { save_ai(c, *raw); })
      .pack("-side", "left", "-padx", tk::list(0, 8));
  look.secondary(ai_btn_frame, "Cancel", font("Segoe UI", 10), ctx.pal.C_TEXT_DIM, 16, 6,
                 [dlg] { dlg.destroy(); })
      .pack("-side", "left");
}

}  // namespace tess::geotagger::ui
