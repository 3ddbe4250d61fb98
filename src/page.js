// Shared by the three placeholder pages: loads the bridge and shows which window this is.
import { windowLabel } from './bridge.js';

const shown = document.getElementById('window-label');
shown.textContent = windowLabel();
document.documentElement.dataset.window = windowLabel();
