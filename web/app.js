// The administrator's console: one page, all data from the JSON API of the same origin.
import { wireAccess } from "./access.js";
import { wireActivity } from "./activity.js";
import { wireDrivers } from "./drivers.js";
import { wireImport } from "./import.js";
import { wireLibrary } from "./library.js";
import { setView, viewFromHash } from "./nav.js";
import { wireNetboot } from "./netboot.js";
import { wireOverview } from "./overview.js";
import { setupProfileCombos, wireProfiles } from "./profiles.js";
import { wireServicing } from "./servicing.js";
import { boot, wireShell } from "./shell.js";
import { startTimers } from "./state.js";
import { wireStorage } from "./storage.js";
import { wireWidgets } from "./widgets.js";

// Each view lives in a module of its own; this one attaches them to the page and starts.

wireShell();
wireServicing();
wireWidgets();
wireOverview();
wireLibrary();
wireImport();
wireAccess();
wireActivity();
wireProfiles();
wireDrivers();
wireStorage();
wireNetboot();
setupProfileCombos();
setView(viewFromHash());
boot();
startTimers();
