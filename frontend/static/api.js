// JSON requests for the page scripts, and the toast area where they report.
//
//   import { requestJson, postJson, postForm, showNotice } from './api.js';
//   const food = await requestJson(`/foods/detail/dish/${id}`);
//   await postJson(`/plans/${planId}/save`, builderState);
//   await postForm('/settings/plan-mode', { mode: 'household' });
//
// A failed request (no answer, or status 400 and above) shows its message in a
// toast and throws a RequestError carrying `status` (0 when the server could
// not be reached) and `body` (the parsed answer, or null). Pass `quiet: true`
// to handle the failure yourself without a toast, e.g. for background polling.

const NETWORK_MESSAGE = 'Could not reach Quorvina. Check that the app is still running.';
// A 2xx answer that is not JSON is usually a page we were redirected to
// (a sign-in page, the cloud session page), not the data the script asked for.
const NOT_JSON_MESSAGE = 'Quorvina sent an unexpected answer. Reload the page and try again.';
const MAX_TOASTS = 4;
const TOAST_TIMEOUT_MS = 5000;
const LEAVE_MS = 180;

export class RequestError extends Error {
  constructor(message, status, body) {
    super(message);
    this.name = 'RequestError';
    this.status = status;
    this.body = body;
  }
}

function isRawBody(body) {
  return typeof body === 'string' || body instanceof FormData || body instanceof URLSearchParams
    || body instanceof Blob || body instanceof ArrayBuffer;
}

function hasHeader(headers, name) {
  return Object.keys(headers).some((key) => key.toLowerCase() === name);
}

function fail(message, status, body, quiet) {
  if (!quiet) showNotice(message, 'error');
  throw new RequestError(message, status, body);
}

function errorMessage(data, status) {
  if (data && typeof data === 'object' && typeof data.error === 'string' && data.error.trim() !== '') {
    return data.error;
  }
  return `The request failed (status ${status}).`;
}

/**
 * Sends a request and returns the parsed JSON answer (null for an empty body).
 * A plain object or array `body` is sent as JSON; a string, FormData,
 * URLSearchParams or Blob is sent as it is.
 */
export async function requestJson(url, { method = 'GET', body, headers = {}, quiet = false } = {}) {
  const init = {
    method,
    headers: { Accept: 'application/json', ...headers },
    credentials: 'same-origin',
  };
  if (body !== undefined) {
    if (isRawBody(body)) {
      init.body = body;
    } else {
      init.body = JSON.stringify(body);
      if (!hasHeader(init.headers, 'content-type')) init.headers['Content-Type'] = 'application/json';
    }
  }

  let response;
  let text;
  try {
    response = await fetch(url, init);
    text = await response.text();
  } catch (cause) {
    return fail(NETWORK_MESSAGE, 0, null, quiet);
  }

  let data = null;
  let parsed = true;
  if (text.trim() !== '') {
    try {
      data = JSON.parse(text);
    } catch {
      parsed = false;
    }
  }
  if (!response.ok) return fail(errorMessage(data, response.status), response.status, data, quiet);
  if (!parsed) return fail(NOT_JSON_MESSAGE, response.status, null, quiet);
  return data;
}

/** POSTs `body` as JSON. */
export function postJson(url, body, options = {}) {
  return requestJson(url, { ...options, method: 'POST', body });
}

/**
 * POSTs form fields and returns the JSON answer. `fields` may be a <form>
 * element, FormData, URLSearchParams or a plain object whose array values
 * become repeated fields (null and undefined values are left out); always sent
 * as multipart, files included.
 */
export function postForm(url, fields, options = {}) {
  let body;
  if (typeof HTMLFormElement !== 'undefined' && fields instanceof HTMLFormElement) {
    body = new FormData(fields);
  } else if (fields instanceof FormData) {
    body = fields;
  } else {
    // Always multipart: the server refuses url-encoded bodies over 8 KB, which a long note in
    // an Indian script (9 bytes a letter once encoded) reaches quickly.
    body = new FormData();
    const entries = fields instanceof URLSearchParams ? fields.entries() : Object.entries(fields ?? {});
    for (const [name, value] of entries) {
      const values = Array.isArray(value) ? value : [value];
      for (const item of values) {
        if (item !== null && item !== undefined) body.append(name, String(item));
      }
    }
  }
  return requestJson(url, { ...options, method: 'POST', body });
}

const ICONS = {
  success: '<path d="M5 12.5l4.5 4.5L19 7.5"/>',
  error: '<path d="M10.3 4.6a2 2 0 0 1 3.4 0l7.3 12.6a2 2 0 0 1-1.7 3H4.7a2 2 0 0 1-1.7-3z"/><path d="M12 9.5v4"/><circle cx="12" cy="16.75" r="0.6" fill="currentColor"/>',
  info: '<circle cx="12" cy="12" r="8.5"/><path d="M12 11v5"/><circle cx="12" cy="8" r="0.6" fill="currentColor"/>',
  close: '<path d="M6.5 6.5l11 11"/><path d="M17.5 6.5l-11 11"/>',
};
ICONS.warning = ICONS.error;

function svg(name, size) {
  return `<svg class="icon" width="${size}" height="${size}" viewBox="0 0 24 24" fill="none" stroke="currentColor"`
    + ` stroke-width="1.75" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${ICONS[name]}</svg>`;
}

/** Fades a notice or toast out and removes it. */
export function dismissNotice(element) {
  if (!element || element.classList.contains('is-leaving')) return;
  clearTimeout(element._dismissTimer);
  element.classList.add('is-leaving');
  setTimeout(() => element.remove(), LEAVE_MS);
}

// A modal dialog sits above everything outside it, toasts included: while one is open the
// toasts live inside it, or its save and error messages would show behind it, unseen.
function topModal() {
  const open = [...document.querySelectorAll('dialog[open]')];
  for (let i = open.length - 1; i >= 0; i--) {
    try { if (open[i].matches(':modal')) return open[i]; } catch { return null; }
  }
  return null;
}

function toastRegion() {
  let region = document.getElementById('toast-region');
  if (!region) {
    region = document.createElement('div');
    region.id = 'toast-region';
    region.className = 'toast-region';
    region.setAttribute('aria-live', 'polite');
  }
  const host = topModal() || document.body;
  if (region.parentElement !== host) {
    host.append(region);
    // Toasts outlive the dialog they were shown in ("Recipe deleted." as the panel closes).
    if (host !== document.body) host.addEventListener('close', () => { if (region.parentElement === host) (topModal() || document.body).append(region); }, { once: true });
  }
  return region;
}

/**
 * Shows a message in the toast area. `category` is "success", "error",
 * "warning" or "info". Errors and warnings stay until dismissed; the others
 * leave after a few seconds unless `timeout` (ms, 0 = stay) says otherwise.
 * Returns the toast element.
 */
export function showNotice(message, category = 'info', { timeout } = {}) {
  const kind = ICONS[category] && category !== 'close' ? category : 'info';
  const text = String(message ?? '');
  const region = toastRegion();
  const stay = timeout ?? (kind === 'error' || kind === 'warning' ? 0 : TOAST_TIMEOUT_MS);

  // The same failure repeated (a retried save, a poll) refreshes one toast instead of stacking copies.
  let toast = [...region.children].find((el) => !el.classList.contains('is-leaving')
    && el.dataset.kind === kind && el.querySelector('.notice-text')?.textContent === text);
  if (!toast) {
    toast = document.createElement('div');
    toast.className = `toast notice notice-${kind}`;
    toast.dataset.kind = kind;
    toast.setAttribute('role', kind === 'error' ? 'alert' : 'status');
    toast.innerHTML = `<span class="notice-icon">${svg(kind, 18)}</span><div class="notice-text"></div>`
      + `<button type="button" class="notice-close" aria-label="Dismiss">${svg('close', 16)}</button>`;
    toast.querySelector('.notice-text').textContent = text;
    toast.querySelector('.notice-close').addEventListener('click', () => dismissNotice(toast));
    region.append(toast);
    const live = [...region.children].filter((el) => !el.classList.contains('is-leaving'));
    live.slice(0, Math.max(0, live.length - MAX_TOASTS)).forEach(dismissNotice);
  }
  clearTimeout(toast._dismissTimer);
  if (stay > 0) toast._dismissTimer = setTimeout(() => dismissNotice(toast), stay);
  return toast;
}
