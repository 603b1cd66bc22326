import { requireAppBridge } from '../../bridge/createAppBridge';
import { toTrimmedText } from '../../shared/values';

// The e-mail remembered from the last sign-in, or null.
export async function readLoginIdentity(): Promise<string | null> {
  try {
    const reply = await requireAppBridge().auth.getLoginIdentity();
    if (!reply.ok) {
      console.error('[auth-login-cache] Failed to read cached login identity', reply.error);
      return null;
    }
    return toTrimmedText((reply.data as { email?: unknown } | null)?.email);
  } catch (error) {
    console.error('[auth-login-cache] Failed to read cached login identity', error);
    return null;
  }
}

// An empty e-mail makes the back end forget the remembered one.
export async function rememberLoginIdentity(email: string): Promise<void> {
  const trimmed = email.trim();
  const failure =
    trimmed === ''
      ? '[auth-login-cache] Failed to clear cached login identity'
      : '[auth-login-cache] Failed to persist cached login identity';
  try {
    const reply = await requireAppBridge().auth.setLoginIdentity({ email: trimmed === '' ? null : trimmed });
    if (!reply.ok) console.error(failure, reply.error);
  } catch (error) {
    console.error(failure, error);
  }
}
