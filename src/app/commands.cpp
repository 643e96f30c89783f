// The commands of App that the interface calls, one line each:
//   shell::Bind(b, "GetChannel", this, &App::GetChannel);
#include "app/app.h"
#include "shell/bind.h"

namespace app {

shell::Bindings App::Commands() {
  shell::Bindings b;
  return b;
}

}  // namespace app
