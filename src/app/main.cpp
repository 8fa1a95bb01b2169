#include "config/config.h"
#include "core/log.h"

// For now the program only reads its configuration and reports what it found; the application
// object and its windows build on this.
int main()
{
    using namespace quorax;
    installQtLogHandler();
    const Config cfg = LoadConfig();
    logf("[start] Quorax Desktop %s, Konfiguration: %s", QUORAX_APP_VERSION, configPath().c_str());
    logf("[start] Server: %s, Modus: %s%s", cfg.ServerURL.c_str(), cfg.DialogMode ? "Dialog" : "Text",
         cfg.IsFirstStart() ? ", Erststart (Verbindungseinstellungen fehlen)" : "");
    return 0;
}
