// The DOM helpers of every page: finding an element by id, building elements, the notice stack
// and the copy buttons' flash. Every text from an item, a path, a server or the backend reaches
// the page through textContent or an attribute set by the DOM, never as markup.
import { charLength, esc } from './helpers.js';
import { t } from './i18n.js';

export function $(id) {
  return document.getElementById(id);
}

// element('div', 'a b', 'text') or element('button', {id, className, text, title, dataset,
// attrs, ...properties}); an empty class name sets none, a null text is empty. The text may also
// be a node or a list of nodes and strings (an icon and its label, from icons.js).
export function element(tag, options, text) {
  const node = document.createElement(tag);
  if (typeof options === 'string') {
    if (options) {
      node.className = options;
    }
  } else if (options) {
    const { dataset, text: content, attrs, ...properties } = options;
    Object.assign(node, properties);
    for (const [key, value] of Object.entries(dataset ?? {})) {
      if (value !== undefined && value !== null) {
        node.dataset[key] = String(value);
      }
    }
    for (const [key, value] of Object.entries(attrs ?? {})) {
      node.setAttribute(key, String(value));
    }
    if (content !== undefined) {
      node.textContent = content ?? '';
    }
  }
  if (Array.isArray(text) || text instanceof Node) {
    node.replaceChildren(...[text].flat());
  } else if (text !== undefined) {
    node.textContent = text ?? '';
  }
  return node;
}

// A button that submits nothing; `options` as for element().
export function button(options, text) {
  const node = element('button', options, text);
  node.type = 'button';
  return node;
}

// ---- notices (main page): at most three open, the oldest dismissed first

const TOAST_CLOSE_MS = 260;
const TOAST_MAX_OPEN = 3;
// A failure stays at least this long, longer while the pointer rests on it; a click dismisses it.
const FAILURE_MIN_MS = 5000;
const CHECK_SVG =
  '<svg viewBox="0 0 24 24" aria-hidden="true"><circle cx="12" cy="12" r="9" fill="none" stroke="currentColor" stroke-width="1.8"/><path d="M8 12.5l2.6 2.6L16 9.7" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"/></svg>';

const FAILURE_SVG =
  '<svg viewBox="0 0 24 24" aria-hidden="true"><circle cx="12" cy="12" r="9" fill="none" stroke="currentColor" stroke-width="1.8"/><path d="M12 7.5v5.5" fill="none" stroke="currentColor" stroke-width="1.9" stroke-linecap="round"/><circle cx="12" cy="16.4" r="1.1" fill="currentColor"/></svg>';

function dismissToast(node) {
  if (node.dataset.closing) {
    return;
  }
  node.dataset.closing = '1';
  clearTimeout(Number(node.dataset.timer));
  node.classList.remove('in');
  node.classList.add('out');
  setTimeout(() => node.remove(), TOAST_CLOSE_MS);
}

function startToastTimer(node, ms) {
  clearTimeout(Number(node.dataset.timer));
  node.dataset.timer = String(setTimeout(() => dismissToast(node), ms));
}

// Makes room for one more: successes give way before failures, the oldest first.
function trimToasts(stack) {
  const open = [...stack.children].filter((node) => !node.dataset.closing);
  const order = [
    ...open.filter((node) => !node.classList.contains('failure')),
    ...open.filter((node) => node.classList.contains('failure')),
  ];
  for (let i = 0; i <= open.length - TOAST_MAX_OPEN; i += 1) {
    dismissToast(order[i]);
  }
}

// Draws a notice of notices.js in the page's stack.
export function showToast({ message, ms = 1900, action = null, failure = false }) {
  const stack = $('toast-stack');
  if (!stack) {
    return;
  }
  trimToasts(stack);
  const node = element('div', failure ? 'sonner-toast failure' : 'sonner-toast');
  const icon = element('span', 'toast-icon');
  icon.innerHTML = failure ? FAILURE_SVG : CHECK_SVG;
  node.append(icon, element('span', 'toast-msg', String(message ?? '')));
  if (action) {
    const choice = button('toast-action-btn', action.label);
    choice.addEventListener('click', () => {
      dismissToast(node);
      action.onClick();
    });
    node.append(choice);
  }
  stack.append(node);
  requestAnimationFrame(() => requestAnimationFrame(() => node.classList.add('in')));
  const shownMs = failure ? Math.max(ms ?? 0, FAILURE_MIN_MS) : ms;
  if (failure) {
    node.setAttribute('role', 'alert');
    node.addEventListener('click', () => dismissToast(node));
    node.addEventListener('pointerenter', () => clearTimeout(Number(node.dataset.timer)));
    node.addEventListener('pointerleave', () => startToastTimer(node, FAILURE_MIN_MS));
  }
  startToastTimer(node, shownMs);
}

// ---- copy buttons

const flashes = new WeakMap(); // button -> {markup, timer}
const DRAWN_CHECK =
  '<svg class="check-draw" viewBox="0 0 24 24" aria-hidden="true"><path d="M5 12.5l4.5 4.5L19 7.5" fill="none" stroke="currentColor" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round"/></svg>';

// A copy button shows a drawn check (with "copied" where it had a label) for a moment.
export function flashCopiedButton(node) {
  if (!node) {
    return;
  }
  const previous = flashes.get(node);
  const markup = previous ? previous.markup : node.innerHTML;
  if (previous) {
    clearTimeout(previous.timer);
  }
  const ownText = node.textContent.replace(/\s/g, '');
  const withLabel =
    node.classList.contains('big-copy') ||
    ((node.classList.contains('platform-copy') || node.classList.contains('inline-copy')) &&
      charLength(ownText) > 1);
  node.innerHTML = withLabel
    ? `${DRAWN_CHECK}<span>${esc(t('common.copied'))}</span>`
    : DRAWN_CHECK;
  node.classList.add('copied');
  const timer = setTimeout(() => {
    node.innerHTML = markup;
    node.classList.remove('copied');
    flashes.delete(node);
  }, 1400);
  flashes.set(node, { markup, timer });
}
