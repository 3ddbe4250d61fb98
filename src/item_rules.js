// The rules of items that the pages share and that draw nothing: the types, which of them hold
// secrets, what a copy of an item puts on the clipboard, and the read-only rule for an item
// whose fields did not open.
import { t } from './i18n.js';
import { toast } from './notices.js';

// Every type, in the order of the main page's type chips.
export const ITEM_TYPES = Object.freeze([
  'prompt',
  'api',
  'wallet',
  'card',
  'account',
  'image',
  'url',
  'text',
]);

// The types a user may give an item (an image stays what it is), in the same order.
export const USER_TYPES = Object.freeze(ITEM_TYPES.filter((type) => type !== 'image'));

// A copy from an item of these types is cleared from the clipboard later.
export const SENSITIVE_TYPES = new Set(['api', 'wallet', 'card', 'account']);

// Types whose content is a credential: a sticky note blurs them, and the AI title asks before
// sending one. A wallet address is no secret to look at.
export const CREDENTIAL_TYPES = new Set(['card', 'api', 'account']);

export function isItemType(type) {
  return ITEM_TYPES.includes(type);
}

// The name of an item type in the current language; an unknown type shows as it is.
export function typeName(type) {
  return isItemType(type) ? t(`types.${type}`) : String(type ?? '');
}

// ---- damaged items

// An item with a field that did not open (field_status lists them) is shown read-only.
export function isCorrupt(item) {
  return Array.isArray(item?.field_status) && item.field_status.length > 0;
}

export function failedField(item, field) {
  return isCorrupt(item) ? item.field_status.find((entry) => entry?.field === field) : undefined;
}

// False, with a notice, for an item that must not be written.
export function ensureItemWritable(item) {
  if (isCorrupt(item)) {
    toast(t('detail.item_corrupt_readonly'));
    return false;
  }
  return true;
}

// ---- what a copy copies

function digitsOf(cardNumber) {
  return String(cardNumber).replace(/[\s-]/g, '');
}

// The main page's copy of an item (Ctrl+C, the context menu): the most useful value of its type.
export function copyOf(item) {
  const meta = item.meta ?? {};
  let text;
  switch (item.type) {
    case 'wallet':
      text = meta.address || item.content;
      break;
    case 'card':
      text = meta.card_number ? digitsOf(meta.card_number) : item.content;
      break;
    case 'account':
      text = meta.password || meta.username || item.content;
      break;
    default:
      text = item.content;
  }
  return {
    text: String(text ?? ''),
    sensitive: Boolean(item.secret) || SENSITIVE_TYPES.has(item.type),
  };
}

// A sticky note's one-click copy. Unlike the main page's it takes an api item's first key and
// a url item's link; a card, api, account or wallet copy is always sensitive, a url never, and
// any other only when the item is marked secret.
export function noteCopyOf(item) {
  const meta = item?.meta && typeof item.meta === 'object' ? item.meta : {};
  const text = (value) => (value == null ? '' : String(value));
  const content = text(item.content);
  switch (item.type) {
    case 'card':
      return { text: digitsOf(text(meta.card_number)) || content, sensitive: true };
    case 'api': {
      const groups = Array.isArray(meta.groups) ? meta.groups : [];
      const key = groups
        .flatMap((group) => (Array.isArray(group?.fields) ? group.fields : []))
        .find((field) => field?.sensitive && text(field.value));
      return { text: key ? text(key.value) : content, sensitive: true };
    }
    case 'account':
      return { text: text(meta.password) || text(meta.username) || content, sensitive: true };
    case 'wallet':
      return { text: text(meta.address) || content, sensitive: true };
    case 'url':
      return { text: text(meta.url) || content, sensitive: false };
    default:
      return { text: content, sensitive: Boolean(item.secret) };
  }
}
