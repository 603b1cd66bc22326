import { toHttpUrl, toTrimmedText } from '../../shared/values';

// Figures of the session's user summary; only JSON numbers count, a text never does.
export function wholeNumberText(value: unknown, placeholder: string, { positiveOnly = false } = {}): string {
  if (typeof value !== 'number' || !Number.isFinite(value)) return placeholder;
  if (positiveOnly) return value > 0 ? String(Math.trunc(value)) : placeholder;
  return String(Math.max(0, Math.trunc(value)));
}

export function amountText(value: unknown, placeholder: string): string {
  return typeof value === 'number' && Number.isFinite(value) ? value.toFixed(2) : placeholder;
}

export function avatarInitial(name: string | null, email: string | null): string {
  const source = name ?? email ?? 'U';
  return (Array.from(source)[0] ?? 'U').toUpperCase();
}

const DATA_IMAGE = /^data:image\//i;

// The avatar's picture: an inline image delivered by the back end, else an absolute http(s)
// address; anything else (another scheme, a relative path, a non-image data URL) is no picture.
export function avatarSource(reply: unknown): string | null {
  if (typeof reply !== 'object' || reply === null) return null;
  const { dataUrl, url } = reply as { dataUrl?: unknown; url?: unknown };
  if (typeof dataUrl === 'string' && DATA_IMAGE.test(dataUrl.trim())) return dataUrl.trim();
  return toHttpUrl(toTrimmedText(url));
}

// The clipboard interface in a secure context, else the copy command on a hidden text area.
export async function copyText(text: string): Promise<boolean> {
  const clipboard = typeof navigator === 'undefined' ? undefined : navigator.clipboard;
  if (clipboard?.writeText && window.isSecureContext) {
    try {
      await clipboard.writeText(text);
      return true;
    } catch {
      // The copy command below may still be allowed.
    }
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.readOnly = true;
  area.setAttribute('aria-hidden', 'true');
  area.style.position = 'fixed';
  area.style.top = '0';
  area.style.left = '0';
  area.style.opacity = '0';
  area.style.pointerEvents = 'none';
  document.body.appendChild(area);
  try {
    area.select();
    return document.execCommand('copy');
  } catch {
    return false;
  } finally {
    area.remove();
  }
}
