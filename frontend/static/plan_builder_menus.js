// The meals' "More" menus: one open at a time, closed by a click elsewhere, worked from the
// keyboard as a menu promises (arrows, Home and End move, Escape closes it and returns to its
// button, Tab leaves it closed).
export function closeMenus(except = null) {
  document.querySelectorAll('.menu-list:not([hidden])').forEach((m) => {
    if (m === except) return;
    m.hidden = true;
    m.parentElement.querySelector('[data-menu-toggle]')?.setAttribute('aria-expanded', 'false');
  });
}

const menuItems = (list) => [...list.querySelectorAll('[role="menuitem"]:not([disabled])')];

export function setupMenus() {
  document.addEventListener('click', (e) => {
    const toggle = e.target.closest('[data-menu-toggle]');
    if (toggle) {
      const list = toggle.parentElement.querySelector('.menu-list');
      closeMenus(list);
      list.hidden = !list.hidden;
      toggle.setAttribute('aria-expanded', String(!list.hidden));
      // A menu opened from the keyboard (Enter or Space on the button) is worked from the keyboard.
      if (!list.hidden && e.detail === 0) menuItems(list)[0]?.focus();
      return;
    }
    if (!e.target.closest('.menu-list')) closeMenus();
  });

  document.addEventListener('keydown', (e) => {
    const list = e.target.closest?.('.menu-list');
    const toggle = e.target.closest?.('[data-menu-toggle]');
    if (toggle && e.key === 'ArrowDown') {
      e.preventDefault();
      const menu = toggle.parentElement.querySelector('.menu-list');
      closeMenus(menu);
      menu.hidden = false;
      toggle.setAttribute('aria-expanded', 'true');
      menuItems(menu)[0]?.focus();
      return;
    }
    if (!list) return;
    const items = menuItems(list);
    const at = items.indexOf(document.activeElement);
    const move = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: items.length - 1 }[e.key];
    if (move !== undefined && items.length) {
      e.preventDefault();
      items[(move + items.length) % items.length].focus();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      closeMenus();
      list.parentElement.querySelector('[data-menu-toggle]')?.focus();
    } else if (e.key === 'Tab') {
      closeMenus();
    }
  });
}
