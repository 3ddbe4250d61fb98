// The page side of the channel to the backend: command calls, events between windows, and the
// two window operations a page may ask for (dragging by a marked region, closing itself).
// Inside the desktop app it talks over the native message channel; in a plain browser (the
// browser tests) over HTTP to the page's own origin. The backend decides what each window may do.

const EVENT_NAME = /^[A-Za-z0-9\-/:_]+$/;

function nativeChannel() {
  return window.webkit?.messageHandlers?.tekamo ?? null;
}

// The desktop names the window before any page script runs; a plain browser derives the
// label from the page, or takes it from the "window" query parameter.
function labelFromLocation(location) {
  const params = new URLSearchParams(location.search);
  const named = params.get('window');
  if (named) {
    return named;
  }
  const page = location.pathname.split('/').pop();
  if (page === 'quick.html') {
    return 'quick';
  }
  if (page === 'sticky.html') {
    return `sticky-${params.get('id') ?? ''}`;
  }
  return 'main';
}

const label =
  typeof window.__TEKAMO_WINDOW__ === 'string'
    ? window.__TEKAMO_WINDOW__
    : labelFromLocation(window.location);

export function windowLabel() {
  return label;
}

// A transport failure (no answer at all) rejects with its text, like the backend's own texts.
function failureText(error) {
  return error instanceof Error ? error.message : String(error);
}

// {ok, value} resolves to the value; {ok: false, error} rejects with the error exactly as the
// backend answered it: an error object or a text.
function unwrap(reply) {
  const envelope = typeof reply === 'string' ? JSON.parse(reply) : reply;
  if (envelope === null || typeof envelope !== 'object') {
    throw 'the backend sent a malformed reply';
  }
  if (envelope.ok === true) {
    return envelope.value ?? null;
  }
  throw envelope.error;
}

const HTTP_WINDOW_OPS = new Set(['drag', 'close']);

async function postHttp(message) {
  const { kind, ...fields } = message;
  const windowOp = HTTP_WINDOW_OPS.has(kind);
  const body = windowOp ? { window: label, op: kind } : { window: label, ...fields };
  let response;
  try {
    response = await fetch(`/__tekamo/${windowOp ? 'window' : kind}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
      cache: 'no-store',
    });
  } catch (error) {
    throw failureText(error);
  }
  try {
    return await response.json();
  } catch {
    throw `the backend answered HTTP ${response.status} without a reply`;
  }
}

async function send(message) {
  const channel = nativeChannel();
  let reply;
  if (channel) {
    try {
      reply = await channel.postMessage(message);
    } catch (error) {
      throw failureText(error);
    }
  } else {
    reply = await postHttp(message);
  }
  return unwrap(reply);
}

// The answer early-requests.js asked for before the modules ran, for a call of the same
// command without arguments; each is handed out once.
function takeEarlyAnswer(cmd, args) {
  const early = window.__TEKAMO_EARLY__;
  if (!(early instanceof Map) || !early.has(cmd) || Object.keys(args).length > 0) {
    return null;
  }
  const answer = early.get(cmd);
  early.delete(cmd);
  return answer;
}

// Later calls ask afresh: an early answer is only as new as the page's start.
export function forgetEarlyAnswers() {
  delete window.__TEKAMO_EARLY__;
}

export function invoke(cmd, args = {}) {
  const early = takeEarlyAnswer(cmd, args);
  if (early) {
    return early.then(unwrap, (error) => {
      throw failureText(error);
    });
  }
  return send({ kind: 'invoke', cmd, args });
}

// ---- events

const listeners = new Map(); // event name -> Set of {handler}

function deliver(event, payload) {
  const entries = listeners.get(event);
  if (!entries) {
    return;
  }
  for (const entry of [...entries]) {
    try {
      entry.handler({ event, payload: payload ?? null });
    } catch (error) {
      console.error(error);
    }
  }
}

// The desktop calls deliver(NAME, PAYLOAD) with the payload as a value (a JSON literal).
window.__TEKAMO__ = Object.freeze({ deliver });

let eventStream = null;

// In a plain browser all events arrive on one server-sent event stream per page; the promise
// settles once the stream is open, so no event emitted after that is missed.
function openEventStream() {
  if (!eventStream) {
    eventStream = new Promise((resolve, reject) => {
      const source = new EventSource(`/__tekamo/events?window=${encodeURIComponent(label)}`);
      let opened = false;
      source.onopen = () => {
        opened = true;
        resolve();
      };
      source.onmessage = (message) => {
        let data;
        try {
          data = JSON.parse(message.data);
        } catch {
          return;
        }
        deliver(data.event, data.payload);
      };
      source.onerror = () => {
        // After the first open the browser reconnects by itself; before it, the backend
        // refused the stream or cannot be reached.
        if (!opened) {
          source.close();
          eventStream = null;
          reject(`window \`${label}\` cannot listen to events`);
        }
      };
    });
  }
  return eventStream;
}

function checkEventName(event) {
  if (typeof event !== 'string' || !EVENT_NAME.test(event)) {
    throw 'the event name may only hold letters, digits, "-", "/", ":" and "_"';
  }
}

export async function listen(event, handler) {
  checkEventName(event);
  if (typeof handler !== 'function') {
    throw 'the event handler must be a function';
  }
  if (!listeners.has(event)) {
    listeners.set(event, new Set());
  }
  const entries = listeners.get(event);
  const entry = { handler };
  entries.add(entry);
  if (!nativeChannel()) {
    try {
      await openEventStream();
    } catch (error) {
      entries.delete(entry);
      throw error;
    }
  }
  return () => {
    entries.delete(entry);
  };
}

// Reaches every window, the sender included.
export async function emit(event, payload = null) {
  checkEventName(event);
  await send({ kind: 'emit', event, payload });
}

// ---- window operations

export async function startDragging() {
  await send({ kind: 'drag' });
}

export async function closeWindow() {
  await send({ kind: 'close' });
}

// Controls inside a drag region keep their own clicks.
const CONTROLS = 'button, input, textarea, select, a[href], [contenteditable]';
const dragRoots = new WeakSet();

// A primary-button press on an element marked data-drag-region (or inside one) starts moving
// the window. Enabled on the document when this module loads; enabling a root twice is harmless.
export function enableDragRegions(root = document) {
  if (dragRoots.has(root)) {
    return;
  }
  dragRoots.add(root);
  root.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || !(event.target instanceof Element)) {
      return;
    }
    const region = event.target.closest('[data-drag-region]');
    if (!region) {
      return;
    }
    const control = event.target.closest(CONTROLS);
    if (control && control !== region && region.contains(control)) {
      return;
    }
    event.preventDefault();
    // A window without the grant simply stays where it is.
    startDragging().catch(() => {});
  });
}

enableDragRegions(document);

window.tekamo = Object.freeze({
  invoke,
  listen,
  emit,
  startDragging,
  closeWindow,
  enableDragRegions,
  windowLabel,
});
