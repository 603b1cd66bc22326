import DOMPurify from 'dompurify';

// The only HTML the page inserts: product descriptions of the account service, reduced to text
// formatting without any attribute.
export const STORE_HTML_POLICY = {
  ALLOWED_TAGS: ['p', 'br', 'strong', 'b', 'em', 'i', 'u', 's', 'ul', 'ol', 'li', 'blockquote', 'code'],
  ALLOWED_ATTR: [] as string[],
  ALLOW_ARIA_ATTR: false,
  ALLOW_DATA_ATTR: false,
  FORBID_TAGS: ['script', 'style', 'iframe', 'object', 'embed', 'form', 'template'],
};

const ESCAPES: Readonly<Record<string, string>> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// The policy keeps no attribute, so they go before parsing: a parse alone, even of an inert
// document, makes the webview report every inline handler against the page's security policy.
// Whatever this leaves of a malformed tag is text to DOMPurify.
const TAG_ATTRIBUTES = /<([A-Za-z][^\s/<>]*)[^<>]*>/g;

export function sanitizeStoreHtml(html: string): string {
  // Without a DOM to sanitise in, DOMPurify hands its input back unchanged: show it as text.
  if (!DOMPurify.isSupported) return html.replace(/[&<>"']/g, (c) => ESCAPES[c]);
  return DOMPurify.sanitize(html.replace(TAG_ATTRIBUTES, '<$1>'), { ...STORE_HTML_POLICY, RETURN_TRUSTED_TYPE: false });
}
