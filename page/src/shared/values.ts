// Readers for values that come from outside the page (the back end, the account service, the
// remote configuration), where a number may arrive as text and a text may be blank.

// A finite number, or a text that is not blank and converts as a whole to a finite number.
export function toLenientNumber(value: unknown): number | null {
  if (typeof value === 'number') return Number.isFinite(value) ? value : null;
  if (typeof value === 'string' && value.trim() !== '') {
    const number = Number(value);
    return Number.isFinite(number) ? number : null;
  }
  return null;
}

// A text that is not blank after trimming, trimmed.
export function toTrimmedText(value: unknown): string | null {
  if (typeof value !== 'string') return null;
  const trimmed = value.trim();
  return trimmed === '' ? null : trimmed;
}

// The normalised form of an absolute http or https address; anything else (relative, another
// scheme, unparsable) gives null, so a link from outside can never open a file or a script.
export function toHttpUrl(value: unknown): string | null {
  const text = toTrimmedText(value);
  if (text === null) return null;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
}
