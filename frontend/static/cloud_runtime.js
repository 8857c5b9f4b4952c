// The cloud session page: while the state may clear on its own, ask again every few seconds;
// once the cloud answers "ready", send the refused save again or go back where the user was.
const section = document.getElementById('cloud-session');
const POLL_MS = 5000;

async function poll() {
  let state = null;
  try {
    const res = await fetch(section.dataset.statusUrl, { headers: { Accept: 'application/json' }, cache: 'no-store' });
    state = await res.json();
  } catch {
    state = null;
  }
  if (state && state.ok === true) {
    const resend = document.getElementById('cloud-retry-submission');
    if (resend) resend.submit();
    else window.location.assign(section.dataset.returnTo || '/');
    return;
  }
  if (state && typeof state.message === 'string') {
    document.getElementById('cloud-session-message').textContent = state.message;
  }
  if (!state || state.retryable !== false) window.setTimeout(poll, POLL_MS);
}

if (section && section.dataset.retryable === 'on') window.setTimeout(poll, POLL_MS);
