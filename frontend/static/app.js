// Behaviour every page shares, wired by data attributes so templates need no script:
//
//   <button data-dismiss="notice">            closes the .notice around it
//   <button data-dialog-open="dialog-id">      opens <dialog id="dialog-id"> as a modal
//   <button data-dialog-close>                 closes the dialog around it
//   <dialog data-backdrop-close>               also closes on a click outside it
//   <form data-confirm="Delete this plan?">    asks before submitting (also on a submit button)
//   <div class="tabs" role="tablist" data-tabs>
//     <button class="tab" role="tab" aria-controls="panel-id">   switches .tab-panel elements;
//   data-tabs="hash" keeps the open tab in the address (#panel-id) so a redirect can open it.
//
// The sidebar marks its section on the server; markActiveNav covers pages the
// layout's endpoint lists do not know yet.

import { dismissNotice } from './api.js';

function markActiveNav() {
  const links = [...document.querySelectorAll('.sidebar a.nav-item')];
  if (links.some((link) => link.classList.contains('is-active'))) return;
  const here = window.location.pathname;
  let best = null;
  for (const link of links) {
    const path = new URL(link.href, window.location.href).pathname;
    const matches = path === '/' ? here === '/' : here === path || here.startsWith(`${path.replace(/\/$/, '')}/`);
    if (matches && (!best || path.length > best.path.length)) best = { link, path };
  }
  if (best) {
    best.link.classList.add('is-active');
    best.link.setAttribute('aria-current', 'page');
  }
}

function selectTab(tab, { updateHash = false } = {}) {
  const list = tab.closest('[data-tabs]');
  if (!list) return;
  for (const other of list.querySelectorAll('[role="tab"]')) {
    const selected = other === tab;
    other.setAttribute('aria-selected', String(selected));
    other.classList.toggle('is-active', selected);
    other.tabIndex = selected ? 0 : -1;
    const panel = document.getElementById(other.getAttribute('aria-controls'));
    if (panel) panel.hidden = !selected;
  }
  if (updateHash && list.dataset.tabs === 'hash') {
    history.replaceState(null, '', `#${tab.getAttribute('aria-controls')}`);
  }
}

function openTabFromHash() {
  const id = decodeURIComponent(window.location.hash.slice(1));
  if (!id) return;
  const target = document.getElementById(id);
  if (!target) return;
  // The address may name a panel, or something inside one (a redirect to #progress).
  const panel = target.closest('.tab-panel');
  if (!panel) return;
  const tab = document.querySelector(`[data-tabs] [role="tab"][aria-controls="${CSS.escape(panel.id)}"]`);
  if (tab) selectTab(tab);
  if (target !== panel) target.scrollIntoView({ block: 'start' });
}

function initTabs() {
  for (const list of document.querySelectorAll('[data-tabs]')) {
    const tabs = [...list.querySelectorAll('[role="tab"]')];
    const current = tabs.find((tab) => tab.getAttribute('aria-selected') === 'true') || tabs[0];
    if (current) selectTab(current);
  }
  openTabFromHash();
}

function clickedOutside(dialog, event) {
  const box = dialog.getBoundingClientRect();
  return event.clientX < box.left || event.clientX > box.right || event.clientY < box.top || event.clientY > box.bottom;
}

document.addEventListener('click', (event) => {
  const target = event.target instanceof Element ? event.target : null;
  if (!target) return;

  const dismiss = target.closest('[data-dismiss="notice"]');
  if (dismiss) {
    dismissNotice(dismiss.closest('.notice'));
    return;
  }

  const opener = target.closest('[data-dialog-open]');
  if (opener) {
    const dialog = document.getElementById(opener.dataset.dialogOpen);
    if (dialog instanceof HTMLDialogElement) {
      event.preventDefault();
      if (!dialog.open) dialog.showModal();
      dialog.querySelector('[autofocus]')?.focus();
    }
    return;
  }

  const closer = target.closest('[data-dialog-close]');
  if (closer) {
    event.preventDefault();
    closer.closest('dialog')?.close();
    return;
  }

  // A click on a modal's backdrop is delivered to the <dialog> element itself.
  if (target instanceof HTMLDialogElement && target.open && target.hasAttribute('data-backdrop-close')
      && clickedOutside(target, event)) {
    target.close();
    return;
  }

  const tab = target.closest('[data-tabs] [role="tab"]');
  if (tab) {
    event.preventDefault();
    selectTab(tab, { updateHash: true });
  }
});

document.addEventListener('keydown', (event) => {
  const tab = event.target instanceof Element ? event.target.closest('[data-tabs] [role="tab"]') : null;
  if (!tab || (event.key !== 'ArrowRight' && event.key !== 'ArrowLeft')) return;
  const tabs = [...tab.closest('[data-tabs]').querySelectorAll('[role="tab"]')];
  const step = event.key === 'ArrowRight' ? 1 : -1;
  const next = tabs[(tabs.indexOf(tab) + step + tabs.length) % tabs.length];
  event.preventDefault();
  selectTab(next, { updateHash: true });
  next.focus();
});

document.addEventListener('submit', (event) => {
  const form = event.target;
  const message = event.submitter?.dataset.confirm ?? form.dataset.confirm;
  if (message && !window.confirm(message)) {
    event.preventDefault();
    return;
  }
  // The server refuses url-encoded bodies over 8 KB, which a long note in Devanagari (9 bytes
  // a letter once encoded) reaches quickly; multipart bodies have no such limit.
  if (!event.defaultPrevented && form.method === 'post' && form.enctype === 'application/x-www-form-urlencoded'
      && !event.submitter?.hasAttribute('formenctype')) {
    form.enctype = 'multipart/form-data';
  }
});

window.addEventListener('hashchange', openTabFromHash);

markActiveNav();
initTabs();
