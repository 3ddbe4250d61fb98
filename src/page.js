// Shared by the three placeholder pages: loads the bridge and shows which window this is.
import { invoke, windowLabel } from './bridge.js';

const shown = document.getElementById('window-label');
shown.textContent = windowLabel();
document.documentElement.dataset.window = windowLabel();

// The main page asks the backend for the vault's state as soon as it loads; the answer (or the
// error) is shown as it came.
const vault = document.getElementById('vault-status');
if (vault) {
  invoke('security_status').then(
    (status) => {
      vault.textContent = JSON.stringify(status);
    },
    (error) => {
      vault.textContent = `error: ${typeof error === 'string' ? error : JSON.stringify(error)}`;
    },
  );
}
