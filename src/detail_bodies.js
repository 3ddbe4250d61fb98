// The body of the detail pane by item type: bank card face, account sheet, wallet address with
// its explorers, URL list, image, and plain text. The API body lives in api_editor.js.
// Drawing only: the pane wires copying (data-copy) and asks to redraw through `view`.
import { invoke } from './bridge.js';
import { button, element, flashCopiedButton } from './dom.js';
import { errorText } from './errors.js';
import { getLang, t } from './i18n.js';
import { icon, withIcon } from './icons.js';
import { recordUse } from './item_actions.js';
import { failureToast, toast } from './notices.js';
import { state } from './store.js';

// ---- shared pieces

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

export function rawBlock(item) {
  const open = state.rawExpandedIds.has(item.id);
  const toggle = button(
    { id: 'btn-raw', className: 'raw-toggle' },
    t(open ? 'api.collapse_raw' : 'api.expand_raw'),
  );
  const raw = element(
    'pre',
    { id: 'raw-text', className: 'body-text api-raw-text' },
    item.content ?? '',
  );
  raw.hidden = !open;
  toggle.addEventListener('click', () => {
    const nowOpen = !state.rawExpandedIds.has(item.id);
    if (nowOpen) {
      state.rawExpandedIds.add(item.id);
    } else {
      state.rawExpandedIds.delete(item.id);
    }
    raw.hidden = !nowOpen;
    toggle.textContent = t(nowOpen ? 'api.collapse_raw' : 'api.expand_raw');
  });
  const wrap = element('div', 'raw-wrap');
  wrap.append(toggle, raw);
  return wrap;
}

function actions(...buttons) {
  const row = element('div', 'detail-actions');
  row.append(...buttons.filter(Boolean));
  return row;
}

function aiButton(id, key) {
  return button({ id, className: 'btn-ai' }, withIcon('sparkles', t(key)));
}

function bodyText(text) {
  return element('pre', 'body-text', text ?? '');
}

export async function openUrl(url) {
  try {
    await invoke('open_url', { url });
  } catch (error) {
    failureToast(t('detail.link_open_failed'), error);
  }
}

// ---- card

const CARD_MASK = '••••  ••••  ••••  ••••';

export function cardNumberOf(item) {
  const meta = item.meta ?? {};
  const content = String(item.content ?? '');
  const stored = typeof meta.card_number === 'string' ? meta.card_number : '';
  const raw = stored || (content.includes('\n') ? '' : content);
  return raw.replace(/[\s-]/g, '');
}

export function formatCardNumber(number) {
  if (!number) {
    return CARD_MASK;
  }
  const groups = [];
  if (/^3[47]\d{13}$/.test(number)) {
    groups.push(number.slice(0, 4), number.slice(4, 10), number.slice(10));
  } else {
    for (let i = 0; i < number.length; i += 4) {
      groups.push(number.slice(i, i + 4));
    }
  }
  return groups.join('  ');
}

const BRANDS = [
  { words: ['mastercard'], className: 'mc', text: ' Mastercard' },
  { words: ['visa'], className: 'visa', text: 'VISA' },
  { words: ['amex', 'american express'], className: 'amex', text: 'AMEX' },
  { words: ['unionpay', '银联'], className: 'unionpay', textKey: 'card.brand_unionpay' },
  { words: ['jcb'], className: 'jcb', text: 'JCB' },
  { words: ['discover'], className: 'discover', text: 'DISCOVER' },
];

function brandBadge(cardType) {
  const type = String(cardType ?? '').toLowerCase();
  const brand = BRANDS.find(({ words }) => words.some((word) => type.includes(word)));
  const badge = element('span', `card-brand ${brand?.className ?? 'other'}`);
  if (brand?.className === 'mc') {
    badge.append(element('span', 'mc-circles'));
    badge.firstChild.append(element('i', 'mc-a'), element('i', 'mc-b'));
  }
  badge.append(document.createTextNode(brand ? (brand.textKey ? t(brand.textKey) : brand.text) : String(cardType || 'CARD')));
  return badge;
}

function cardColumn(label, value, extra = []) {
  const column = element('div', 'card-col');
  const line = element('div', 'card-value');
  line.append(value, ...extra);
  column.append(element('div', 'card-label', label), line);
  return column;
}

function cvvColumn(item, view) {
  const cvv = String(item.meta?.cvv ?? '');
  const key = `card_cvv:${item.id}`;
  const shown = view.isRevealed(key);
  const value = element('span', 'card-cvv', shown ? cvv || '---' : cvv ? '•••' : '---');
  view.markReveal(value, key);
  const extra = [];
  if (cvv) {
    const eye = button(
      {
        id: 'btn-toggle-cvv',
        className: 'eye-btn',
        title: t(shown ? 'card.hide_cvv' : 'card.reveal_cvv'),
      },
      icon(shown ? 'eye-off' : 'eye'),
    );
    eye.addEventListener('click', () => view.toggleReveal(key));
    extra.push(
      eye,
      copyButton('inline-copy', icon('copy'), cvv, { label: 'CVV', title: t('card.copy_cvv') }),
    );
  }
  return cardColumn(t('card.cvv_label'), value, extra);
}

// The face leans toward the pointer; each frame closes part of the gap to the target.
function attachTilt(face) {
  const now = { rx: 0, ry: 0, lift: 0, gx: 75, gy: 25 };
  const target = { ...now };
  let frame = 0;
  const step = () => {
    frame = 0;
    if (!face.isConnected) {
      return;
    }
    for (const name of ['rx', 'ry', 'lift']) {
      now[name] += (target[name] - now[name]) * 0.16;
    }
    for (const name of ['gx', 'gy']) {
      now[name] += (target[name] - now[name]) * 0.18;
    }
    face.style.setProperty('--gx', `${now.gx}%`);
    face.style.setProperty('--gy', `${now.gy}%`);
    const settled =
      ['rx', 'ry', 'lift'].every((name) => Math.abs(target[name] - now[name]) <= 0.04) &&
      ['gx', 'gy'].every((name) => Math.abs(target[name] - now[name]) <= 0.15);
    if (settled && target.lift === 0) {
      face.style.transform = '';
      return;
    }
    face.style.transform = `rotateX(${now.rx}deg) rotateY(${now.ry}deg) translateY(${-now.lift}px)`;
    if (!settled) {
      frame = requestAnimationFrame(step);
    }
  };
  const kick = () => {
    if (!frame) {
      frame = requestAnimationFrame(step);
    }
  };
  face.addEventListener('pointermove', (event) => {
    const box = face.getBoundingClientRect();
    const x = Math.min(1, Math.max(0, (event.clientX - box.left) / (box.width || 1)));
    const y = Math.min(1, Math.max(0, (event.clientY - box.top) / (box.height || 1)));
    Object.assign(target, {
      rx: (0.5 - y) * 12,
      ry: (x - 0.5) * 14,
      lift: 3,
      gx: x * 100,
      gy: y * 100,
    });
    face.classList.add('tilting');
    kick();
  });
  face.addEventListener('pointerleave', () => {
    Object.assign(target, { rx: 0, ry: 0, lift: 0 });
    face.classList.remove('tilting');
    kick();
  });
}

export function cardBody(item, view) {
  const meta = item.meta ?? {};
  const number = cardNumberOf(item);
  const face = element('div', 'credit-card');
  const top = element('div', 'card-top');
  const chipSide = element('div', 'card-chip-side');
  chipSide.append(element('div', 'emv-chip'));
  if (meta.issuer) {
    chipSide.append(element('div', 'card-issuer', meta.issuer));
  }
  top.append(chipSide, brandBadge(meta.card_type));
  const numberRow = element('div', 'card-number-row');
  numberRow.append(
    element('div', 'card-number', formatCardNumber(number)),
    copyButton('inline-copy', withIcon('copy', t('card.copy_number')), number, {
      label: t('card.card_number'),
      sensitive: true,
    }),
  );
  const holder = meta.card_holder || t('card.holder_placeholder');
  const columns = element('div', 'card-cols');
  columns.append(
    cardColumn(t('card.holder_label'), holder),
    cardColumn(t('card.expires_label'), meta.expiry || '--/--'),
    cvvColumn(item, view),
  );
  face.append(element('div', 'card-glare'), top, numberRow, columns);
  attachTilt(face);
  const stage = element('div', 'card-container');
  stage.append(face);
  const copyAll = copyButton('btn-ghost big-copy', t('card.copy_all'), item.content, {
    label: t('card.copy_all'),
    sensitive: true,
  });
  const primary = copyButton('btn-primary big-copy', t('card.copy_primary'), number, {
    label: t('card.card_number'),
    sensitive: true,
  });
  return [stage, actions(primary, copyAll), rawBlock(item)];
}

// ---- account

function accountRow(label, valueNode, buttons = [], className = '') {
  const row = element('div', `field account-row ${className}`.trim());
  const tools = element('div', 'field-tools');
  tools.append(...buttons);
  row.append(element('div', 'k', label), valueNode, tools);
  return row;
}

// A secret of the account sheet: bullets until revealed, with its eye and copy buttons.
function secretRow(
  view,
  { key, label, value, bullets, eyeId, eyeTitle, copyIcon, copyLabel, copyTitle, className },
) {
  const shown = view.isRevealed(key);
  const text = shown ? value || '---' : value ? bullets : '---';
  const node = element('div', 'v mono', text);
  view.markReveal(node, key);
  const buttons = [];
  if (value) {
    const eye = button({ className: 'eye-btn', title: eyeTitle }, icon(shown ? 'eye-off' : 'eye'));
    if (eyeId) {
      eye.id = eyeId;
    }
    eye.dataset.reveal = key;
    eye.addEventListener('click', () => view.toggleReveal(key));
    buttons.push(
      eye,
      copyButton('icon-copy', icon(copyIcon), value, { label: copyLabel, title: copyTitle }),
    );
  }
  return accountRow(label, node, buttons, className);
}

export function accountBody(item, view) {
  const meta = item.meta ?? {};
  const box = element('div', 'account-box');
  box.append(element('div', 'account-head', withIcon('lock', meta.service || t('account.service'))));
  const username = String(meta.username ?? '');
  box.append(
    accountRow(
      t('account.username'),
      element('div', 'v', username || '--'),
      username
        ? [
            copyButton('icon-copy', icon('copy'), username, {
              label: t('account.username'),
              title: t('account.copy_username'),
            }),
          ]
        : [],
    ),
  );
  box.append(
    secretRow(view, {
      key: `account_pwd:${item.id}`,
      label: t('account.password'),
      value: String(meta.password ?? ''),
      bullets: '••••••••••••',
      eyeId: 'btn-toggle-pwd',
      eyeTitle: t('account.toggle_password'),
      copyIcon: 'key',
      copyLabel: t('account.password'),
      copyTitle: t('account.copy_password'),
    }),
  );
  if (meta.recovery_email) {
    box.append(
      accountRow(t('account.recovery_email'), element('div', 'v', meta.recovery_email), [
        copyButton('icon-copy', icon('copy'), meta.recovery_email, {
          label: t('account.recovery_email'),
          title: t('account.copy_recovery'),
        }),
      ]),
    );
  }
  const twoFactor = String(meta.two_factor_key ?? '');
  if (twoFactor) {
    const row = secretRow(view, {
      key: `account_2fa:${item.id}`,
      label: t('account.two_factor_key'),
      value: twoFactor,
      bullets: '••••••••',
      eyeId: 'btn-toggle-2fa',
      eyeTitle: t('account.toggle_password'),
      copyIcon: 'lock',
      copyLabel: '2FA Key',
      copyTitle: t('account.copy_2fa'),
      className: 'two-factor',
    });
    row.firstChild.prepend(element('span', 'badge-2fa', '2FA'));
    box.append(row);
  }
  const extras = Array.isArray(meta.extra_fields) ? meta.extra_fields : [];
  extras.forEach((field, index) => {
    // Only the password and the 2FA key are secrets of the sheet; the other fields show as
    // they are.
    const label = String(field?.key || t('account.extra_fields'));
    const value = String(field?.value ?? '');
    const buttons = value
      ? [
          copyButton('icon-copy', icon('copy'), value, {
            label: String(field?.key || 'Extra'),
            title: t('common.copy'),
          }),
        ]
      : [];
    box.append(
      accountRow(label, element('div', 'v mono', value || '---'), buttons, 'extra-field wrap'),
    );
  });
  const buttons = [
    username &&
      copyButton('btn-secondary big-copy', t('account.copy_username'), username, {
        label: t('account.username'),
      }),
    meta.password &&
      copyButton('btn-primary big-copy', t('account.copy_password'), meta.password, {
        label: t('account.password'),
      }),
    twoFactor &&
      copyButton('btn-secondary big-copy', t('account.copy_2fa'), twoFactor, { label: '2FA Key' }),
    copyButton('btn-ghost big-copy', t('account.copy_all'), item.content, {
      label: t('account.copy_all'),
    }),
  ];
  return [box, actions(...buttons), rawBlock(item)];
}

// ---- wallet

export const EXPLORERS = {
  ethereum: { name: 'Etherscan', origin: 'https://etherscan.io', path: '/address/' },
  bsc: { name: 'BscScan', origin: 'https://bscscan.com', path: '/address/' },
  polygon: { name: 'Polygonscan', origin: 'https://polygonscan.com', path: '/address/' },
  arbitrum: { name: 'Arbiscan', origin: 'https://arbiscan.io', path: '/address/' },
  base: { name: 'Basescan', origin: 'https://basescan.org', path: '/address/' },
  optimism: { name: 'Optimism', origin: 'https://optimistic.etherscan.io', path: '/address/' },
  tron: { name: 'Tronscan', origin: 'https://tronscan.org', path: '/#/address/' },
  solana: { name: 'Solscan', origin: 'https://solscan.io', path: '/account/' },
  bitcoin: { name: 'Mempool', origin: 'https://mempool.space', path: '/address/' },
};

const CHECKSUM_MARKS = {
  valid: ['check', 'detail.checksum_valid'],
  invalid: ['close', 'detail.checksum_invalid'],
  unchecked: ['dash', 'detail.checksum_unchecked'],
  lowercase: ['info', 'detail.checksum_lowercase'],
};

function explorerOf(chain) {
  return Object.hasOwn(EXPLORERS, chain) ? EXPLORERS[chain] : null;
}

export function explorerUrl(chain, address) {
  const explorer = explorerOf(chain) ?? EXPLORERS.ethereum;
  return explorer.origin + explorer.path + encodeURIComponent(address.trim());
}

function addressNode(address) {
  const chars = Array.from(address);
  const box = element('div', 'addr address');
  for (let start = 0; start < chars.length; start += 4) {
    const group = element('span', 'g');
    chars.slice(start, start + 4).forEach((ch, offset) => {
      const index = start + offset;
      const part = index < 6 ? 'head' : index >= chars.length - 6 ? 'tail' : 'mid';
      group.append(element('span', part, ch));
    });
    box.append(group);
  }
  return box;
}

function walletChains(meta) {
  const chains = Array.isArray(meta.chains) ? meta.chains.filter((c) => typeof c === 'string') : [];
  if (chains.length) {
    return chains;
  }
  return [typeof meta.chain === 'string' && meta.chain ? meta.chain : 'ethereum'];
}

export function walletBody(item, view) {
  const meta = item.meta ?? {};
  const address = String(meta.address || item.content || '');
  const status = typeof meta.checksum === 'string' ? meta.checksum : 'unchecked';
  const [mark, key] = CHECKSUM_MARKS[status] ?? CHECKSUM_MARKS.unchecked;
  const known = Object.hasOwn(CHECKSUM_MARKS, status) ? status : 'unchecked';
  const checksum = element('div', `checksum ${known}`);
  // Some dictionary texts begin with a mark of their own: the drawn one takes its place.
  checksum.replaceChildren(...withIcon(mark, t(key).replace(/^[^\p{L}\p{N}]+/u, '')));
  const chains = walletChains(meta);
  const active = state.activeWalletChain.get(item.id) || meta.chain || chains[0] || 'ethereum';
  const parts = [addressNode(address), checksum];
  if (chains.length > 1) {
    const row = element('div', 'chain-row');
    row.append(element('span', 'chain-label', `${t('wallet.chain_select_label')}:`));
    for (const chain of chains) {
      const pill = button(
        { className: `chain-pill${chain === active ? ' active' : ''}`, dataset: { chain } },
        explorerOf(chain)?.name ?? chain.toUpperCase(),
      );
      pill.addEventListener('click', () => {
        state.activeWalletChain.set(item.id, chain);
        view.redraw();
      });
      row.append(pill);
    }
    parts.push(row);
  }
  const explorer = explorerOf(active) ?? EXPLORERS.ethereum;
  const open = button(
    { id: 'btn-open-explorer', className: 'btn-secondary' },
    withIcon('external', t('wallet.open_explorer', { name: explorer.name })),
  );
  open.addEventListener('click', () => openUrl(explorerUrl(active, address)));
  parts.push(
    actions(
      copyButton('btn-primary big-copy', t('detail.copy_content'), address, { sensitive: true }),
      open,
      aiButton('btn-ai-wallet-chain', 'wallet.ai_detect_chain'),
    ),
  );
  return parts;
}

// ---- url

function openAll(urls) {
  const targets = urls.filter((url) => url);
  if (targets.length > 5 && !window.confirm(t('url.open_all_confirm', { count: targets.length }))) {
    return;
  }
  for (const url of targets) {
    openUrl(url);
  }
}

export function urlBody(item) {
  const meta = item.meta ?? {};
  const entries = Array.isArray(meta.urls) ? meta.urls : [];
  if (entries.length > 1) {
    const urls = entries.map((entry) => String(entry?.url ?? ''));
    const copyAll = button(
      { id: 'btn-copy-all-urls', className: 'btn-secondary big-copy' },
      t('url.copy_all'),
    );
    copyAll.dataset.copy = urls.join('\n');
    copyAll.dataset.copyLabel = t('url.copy_all');
    copyAll.dataset.sensitive = '0';
    const openButton = button(
      { id: 'btn-open-all-urls', className: 'btn-secondary' },
      withIcon('external', t('url.open_all')),
    );
    openButton.addEventListener('click', () => openAll(urls));
    const list = element('div', 'url-list');
    entries.forEach((entry, index) => {
      const card = element('div', 'url-card');
      const text = element('div', 'url-text');
      if (entry?.label) {
        text.append(element('div', 'url-label', entry.label));
      }
      text.append(
        element('div', { className: 'url-value selectable', title: urls[index] }, urls[index]),
      );
      const open = button(
        { className: 'btn-open-single-url icon-btn', title: t('detail.open_in_browser') },
        icon('external'),
      );
      open.addEventListener('click', () => openUrl(urls[index]));
      card.append(text, copyButton('icon-copy', icon('copy'), urls[index], { sensitive: false }), open);
      list.append(card);
    });
    return [actions(copyAll, openButton, aiButton('btn-ai-summarize', 'ai.summarize_btn')), list];
  }
  const url = String(meta.url || item.content || '');
  const row = element('div', 'field url-row');
  row.append(element('div', 'k', t('detail.url_label')), element('div', 'v field-value', url));
  row.append(copyButton('icon-copy', icon('copy'), url, { sensitive: false }));
  const open = button({ id: 'btn-open', className: 'btn-secondary' }, t('detail.open_in_browser'));
  open.addEventListener('click', () => openUrl(url));
  return [
    row,
    actions(
      copyButton('btn-primary big-copy', t('detail.copy_content'), url, { sensitive: false }),
      aiButton('btn-ai-summarize', 'ai.summarize_btn'),
      open,
    ),
  ];
}

// ---- image

export function imageBody(item) {
  const meta = item.meta ?? {};
  const frame = element('div', 'detail-image-frame');
  const image = element('img', {
    id: 'detail-img',
    className: 'detail-img',
    alt: '',
    title: t('detail.image_click_view_full'),
  });
  frame.append(image);
  invoke('image_data_url', { id: item.id, kind: 'full' })
    .then((url) => {
      if (typeof url === 'string' && url.startsWith('data:image/')) {
        image.src = url;
      }
    })
    .catch((error) => {
      frame.replaceChildren(
        element('div', 'image-failed', t('detail.image_load_failed') + errorText(error)),
      );
    });
  image.addEventListener('click', () => {
    invoke('open_image', { id: item.id }).catch((error) =>
      failureToast(t('detail.image_open_failed'), error),
    );
  });
  const copy = button(
    { id: 'btn-copy-img', className: 'btn-primary big-copy' },
    t('detail.copy_image'),
  );
  copy.addEventListener('click', async () => {
    try {
      await invoke('copy_image', { id: item.id });
    } catch (error) {
      failureToast(t('common.copy_failed'), error);
      return;
    }
    flashCopiedButton(copy);
    recordUse(item.id);
    toast(t('detail.image_copy_toast'));
  });
  const size = (value) =>
    Number.isFinite(Number(value)) && value !== null && value !== '' ? value : '?';
  let line = `${size(meta.w)}×${size(meta.h)}`;
  const kb = Math.round((Number(meta.bytes) || 0) / 1024);
  if (kb >= 1) {
    line += ` · ${kb} KB`;
  }
  return [
    frame,
    actions(copy, aiButton('btn-ai-vision', 'ai.vision_btn')),
    element('div', 'img-meta', line),
  ];
}

// ---- prompt and plain text

export function promptBody(item) {
  return [
    bodyText(item.content),
    actions(
      copyButton('btn-primary big-copy', t('detail.copy_content'), item.content),
      aiButton('btn-ai-refine', 'ai.refine_btn'),
    ),
  ];
}

export function textBody(item) {
  return [
    bodyText(item.content),
    actions(
      copyButton('btn-primary big-copy', t('detail.copy_content'), item.content),
      aiButton('btn-ai-reformat', 'ai.reformat_btn'),
      aiButton('btn-ai-proofread', 'ai.proofread_btn'),
      aiButton('btn-ai-extract', 'ai.extract_btn'),
    ),
  ];
}
