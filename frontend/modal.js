// Modals: overlay dialogs with a title, a text and buttons. A modal closes on its Cancel
// button, on a click on its dimmed backdrop and on Escape; a confirming button first closes
// the modal and then runs its action. One page-wide Escape handler closes the first open
// modal of its list, in the list's order.

const byId = new Map();
const escapeOrder = [];

// The modal of the element `id`: {open(ctx), close(), isOpen()}. onConfirm(ctx) runs after
// the modal closed, for the element marked data-confirm. A modal with escape true takes its
// place in the page-wide Escape handler's list, in the order of the calls.
export function setupModal(id, onConfirm, { escape = true } = {}) {
  const root = document.getElementById(id);
  let ctx = null;
  const modal = {
    open(context) {
      ctx = context === undefined ? null : context;
      root.hidden = false;
      // Cancel takes the focus, so that a stray Enter never confirms a destructive action.
      const focus = root.querySelector("[data-cancel]");
      if (focus) focus.focus();
    },
    close() {
      root.hidden = true;
    },
    isOpen: () => !root.hidden,
  };
  for (const el of root.querySelectorAll("[data-cancel], .modal-backdrop")) el.addEventListener("click", () => modal.close());
  const confirm = root.querySelector("[data-confirm]");
  if (confirm && onConfirm) {
    confirm.addEventListener("click", () => {
      const c = ctx;
      modal.close();
      onConfirm(c);
    });
  }
  byId.set(id, modal);
  if (escape) escapeOrder.push(modal);
  return modal;
}

document.addEventListener("keydown", (ev) => {
  if (ev.key !== "Escape") return;
  const open = escapeOrder.find((m) => m.isOpen());
  if (!open) return;
  open.close();
  ev.preventDefault();
});
