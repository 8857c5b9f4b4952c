// The desktop window's wait for a sign-in finishing in the system browser.
const box = document.getElementById('sign-in-wait');
const POLL_MS = 1500;

async function poll() {
  try {
    const res = await fetch(box.dataset.statusUrl, { headers: { Accept: 'application/json' }, cache: 'no-store' });
    if (res.ok) {
      const state = await res.json();
      // Only a page of this app: the answer comes from our own server, but the window follows
      // nothing else.
      if (state.done && typeof state.next === 'string' && state.next.startsWith('/') && !state.next.startsWith('//')) {
        window.location.assign(state.next);
        return;
      }
    }
  } catch { /* the server is there; a missed poll is tried again */ }
  setTimeout(poll, POLL_MS);
}

if (box) setTimeout(poll, POLL_MS);
