// Keeps this device's hold on the cloud account while a page is open, and says so when it
// has been lost. Activity means the user did something since the last beat.
const DEFAULT_SECONDS = 30;
let active = false;
for (const type of ['keydown', 'pointerdown', 'input']) {
  window.addEventListener(type, () => { active = true; }, { passive: true, capture: true });
}

function showLost(message) {
  let bar = document.getElementById('cloud-lost');
  if (!bar) {
    bar = document.createElement('div');
    bar.id = 'cloud-lost';
    bar.className = 'notice notice-warning';
    bar.setAttribute('role', 'alert');
    const text = document.createElement('span');
    text.className = 'notice-text';
    const link = document.createElement('a');
    link.href = '/cloud/session?return_to=' + encodeURIComponent(window.location.pathname + window.location.search);
    link.textContent = 'Open the cloud session';
    bar.append(text, ' ', link);
    (document.querySelector('main') || document.body).prepend(bar);
  }
  bar.querySelector('.notice-text').textContent = message;
}

async function beat() {
  let seconds = DEFAULT_SECONDS;
  try {
    const res = await fetch('/app/cloud/heartbeat', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
      body: JSON.stringify({ activity: active }),
      cache: 'no-store',
    });
    active = false;
    const state = await res.json();
    const given = state && state.timing && Number.isInteger(state.timing.heartbeat_seconds) ? state.timing.heartbeat_seconds : 0;
    if (given > 0) seconds = given;
    if (state && state.ok === true) document.getElementById('cloud-lost')?.remove();
    else if (state && res.status !== 401 && typeof state.message === 'string') showLost(state.message);
  } catch {
    // Offline for a moment: the next beat tells.
  }
  window.setTimeout(beat, seconds * 1000);
}

window.setTimeout(beat, DEFAULT_SECONDS * 1000);
