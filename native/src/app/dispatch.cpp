#include "app/dispatch.h"

namespace qmx {

bool dispatch_command(std::string_view, CommandPayload, const AppContext&, Responder) {
  return false;
}

}  // namespace qmx
