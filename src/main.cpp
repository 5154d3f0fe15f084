// Entry point: builds the application object from the data folder.
#include <string>

#include "app/app.h"
#include "log/plain.h"

int main() {
  auto application = velmor::app::New();
  if (!application) {
    velmor::log::PlainFatal("startup: " + application.error().Message());
  }
  return 0;
}
