import { getRuntimeAppConfig } from '../app/runtimeConfig';
import { toHttpUrl, toTrimmedText } from '../shared/values';

// The invite link of an affiliate, or null when the id or the configured prefix is unusable.
export function buildAffiliateInviteUrl(affiliateId: unknown): string | null {
  if (typeof affiliateId !== 'number' || !Number.isFinite(affiliateId) || affiliateId <= 0) return null;
  let prefix: string | null;
  try {
    prefix = toTrimmedText(getRuntimeAppConfig().affiliatesUrlPrefix);
  } catch {
    return null;
  }
  if (prefix === null) return null;
  return toHttpUrl(`${prefix}${Math.trunc(affiliateId)}`);
}
