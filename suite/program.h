// The five programs of the suite. Facilities built once in suite/ take a
// ProgramId and look up that program's differences as data.
#pragma once

#include <string_view>

namespace tess {

enum class ProgramId { Marrowick, Glimmerand, Ostrevel, Judderby, Concordell };

// Display name, e.g. "Marrowick".
constexpr std::string_view program_name(ProgramId p) {
  switch (p) {
    case ProgramId::Marrowick:
      return "Marrowick";
    case ProgramId::Glimmerand:
      return "Glimmerand";
    case ProgramId::Ostrevel:
      return "Ostrevel";
    case ProgramId::Judderby:
      return "Judderby";
    case ProgramId::Concordell:
      return "Concordell";
  }
  return "Tessavane";
}

// Key sent with the usage report and used by the launcher, e.g. "marrowick".
constexpr std::string_view program_key(ProgramId p) {
  switch (p) {
    case ProgramId::Marrowick:
      return "marrowick";
    case ProgramId::Glimmerand:
      return "glimmerand";
    case ProgramId::Ostrevel:
      return "ostrevel";
    case ProgramId::Judderby:
      return "judderby";
    case ProgramId::Concordell:
      return "concordell";
  }
  return "tessavane";
}

}  // namespace tess
