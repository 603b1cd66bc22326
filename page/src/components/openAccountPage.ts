import { requireAppBridge } from '../bridge/createAppBridge';
import { formatIpcError } from '../i18n/formatIpcError';
import type { TranslateFn } from '../i18n/translate';

// Opens a page of the account site signed in; the back end builds the link and opens the
// browser itself, so the link never passes through the page. Null on success, else the text to
// show.
export async function openAccountPage(redirectPath: string, t: TranslateFn): Promise<string | null> {
  try {
    const reply = await requireAppBridge().auth.getAutoAuth({ redirectPath });
    return reply.ok ? null : formatIpcError(reply.error, { t });
  } catch {
    return formatIpcError(null, { t });
  }
}
