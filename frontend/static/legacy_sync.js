// Sends the account's archive to the cloud while a page is open and when it is left; the
// server uploads only when the content changed since the last upload.
const EVERY_MS = 5 * 60 * 1000;

function push() {
  fetch('/sync/push', { method: 'POST', headers: { Accept: 'application/json' } }).catch(() => {});
}

setInterval(push, EVERY_MS);
window.addEventListener('pagehide', () => {
  if (navigator.sendBeacon) navigator.sendBeacon('/sync/push');
  else push();
});
