// Element builders for the detail pane. Every text from an item reaches the page through
// textContent or an attribute set by the DOM, never as markup.

// el('div', 'a b', 'text') or el('button', {id, className, text, title, dataset, ...props})
export function el(tag, options, text) {
  const node = document.createElement(tag);
  if (typeof options === 'string') {
    node.className = options;
  } else if (options) {
    const { dataset, text: content, attrs, ...props } = options;
    Object.assign(node, props);
    for (const [key, value] of Object.entries(dataset ?? {})) {
      if (value !== undefined && value !== null) {
        node.dataset[key] = String(value);
      }
    }
    for (const [key, value] of Object.entries(attrs ?? {})) {
      node.setAttribute(key, String(value));
    }
    if (content !== undefined) {
      node.textContent = String(content);
    }
  }
  if (text !== undefined) {
    node.textContent = String(text);
  }
  return node;
}

export function button(options, text) {
  const node = el('button', typeof options === 'string' ? { className: options } : options, text);
  node.type = 'button';
  return node;
}

// A copy button: the detail pane copies data-copy on click (label and sensitivity optional).
export function copyButton(className, text, copy, { label, sensitive, title } = {}) {
  const node = button({ className, title: title ?? '' }, text);
  node.dataset.copy = String(copy ?? '');
  if (label) {
    node.dataset.copyLabel = label;
  }
  if (sensitive !== undefined) {
    node.dataset.sensitive = sensitive ? '1' : '0';
  }
  return node;
}

export function byId(id) {
  return document.getElementById(id);
}
