// The print view's toolbar: switch layout, print.
document.getElementById('print-btn')?.addEventListener('click', () => window.print());
document.getElementById('template-select')?.addEventListener('change', (e) => window.location.assign(e.target.value));
