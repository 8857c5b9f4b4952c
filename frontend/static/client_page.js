// The client page's own behaviour beyond the shared tabs and dialogs.
//
// Follow-ups: Reschedule opens the same form the calendar's dialog posts, filled with the
// appointment, and comes back to this tab after saving.
// Client issues: "Report an issue" opens the form in place and steps aside while it is open;
// Esc or Cancel closes a new-issue form again.

const dialog = document.getElementById('reschedule-dialog');
const form = document.getElementById('reschedule-form');

function open(button) {
  const d = button.dataset;
  const today = form.elements.date.dataset.today || '';
  form.action = d.reschedule;
  form.elements.date.value = d.date;
  // A past date stays allowed only for the date the appointment already has.
  form.elements.date.min = d.date < today ? d.date : today;
  form.elements.time.value = d.time || '';
  if ([...form.elements.type.options].some((o) => o.value === d.type)) form.elements.type.value = d.type;
  form.elements.note.value = d.note || '';
  dialog.querySelector('[data-reschedule-label]').textContent = d.label || '';
  for (const name of ['date', 'time']) form.elements[name].dispatchEvent(new Event('input'));
  dialog.showModal();
  form.elements.date.focus();
}

if (dialog && form) {
  document.addEventListener('click', (event) => {
    const button = event.target.closest('[data-reschedule]');
    if (button) open(button);
  });
}

const issueForm = document.getElementById('issue-form');
const issueToggle = document.querySelector('[data-issue-toggle]');

function showIssueForm(open) {
  if (!issueForm) return;
  issueForm.toggleAttribute('data-collapsed', !open);
  // :target keeps matching after the address changes in place, so closing says so itself.
  issueForm.toggleAttribute('data-closed', !open);
  if (issueToggle) issueToggle.hidden = open;
  // The form also opens as the page's target; leaving that address keeps it closed.
  if (!open && window.location.hash === '#issue-form') {
    window.history.replaceState(null, '', `${window.location.pathname}${window.location.search}#progress`);
  }
}

if (issueForm && issueToggle) {
  if (window.location.hash === '#issue-form') showIssueForm(true);
  issueToggle.addEventListener('click', (event) => {
    event.preventDefault();
    showIssueForm(true);
    issueForm.querySelector('input[name="issue_title"]')?.focus();
  });
  issueForm.querySelector('[data-issue-cancel]')?.addEventListener('click', (event) => {
    event.preventDefault();
    showIssueForm(false);
    issueToggle.focus();
  });
  issueForm.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    showIssueForm(false);
    issueToggle.focus();
  });
}
