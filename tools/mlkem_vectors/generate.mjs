// Writes the known-answer vectors of the client-side crypto tests:
//   mlkem768_vectors.json: ML-KEM-768 from @noble/post-quantum, every value cross-checked
//                           against the independent `mlkem` package;
//   team_vault_grant_vectors.json: Team Vault grants (ML-KEM-768 encapsulation, then the
//                           XChaCha20-Poly1305 wrap of the team master key) from
//                           @noble/post-quantum and @noble/ciphers, each decapsulation
//                           cross-checked against `mlkem`;
//   vault_kdf_vectors.json: recovery wrap key (BLAKE2b-256), Argon2id and HKDF derivations
//                           from @noble/hashes, an implementation independent of libsodium.
// Usage: npm ci && node generate.mjs <output folder>
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { shake256 } from '@noble/hashes/sha3.js';
import { blake2b } from '@noble/hashes/blake2.js';
import { argon2id } from '@noble/hashes/argon2.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { xchacha20poly1305 } from '@noble/ciphers/chacha.js';
import { MlKem768 } from 'mlkem';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';

const outDir = process.argv[2];
if (!outDir) {
    console.error('usage: node generate.mjs <output folder>');
    process.exit(2);
}

const hex = (bytes) => Buffer.from(bytes).toString('hex');
const utf8 = (text) => new TextEncoder().encode(text);
const equal = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)) === 0;
const concat = (...parts) => Buffer.concat(parts.map((p) => Buffer.from(p)));
// Reproducible inputs: each one is SHAKE256 of its own name.
const derived = (name, length) => shake256(utf8(`vorlenfile kat ${name}`), { dkLen: length });

function check(condition, what) {
    if (!condition) {
        console.error(`cross-check failed: ${what}`);
        process.exit(1);
    }
}

function throws(fn) {
    try {
        fn();
        return false;
    } catch {
        return true;
    }
}

async function rejects(fn) {
    try {
        await fn();
        return false;
    } catch {
        return true;
    }
}

const second = new MlKem768();

async function mlkemVectors() {
    const cases = [];
    for (let i = 0; i < 8; i++) {
        const seed = derived(`mlkem768 seed ${i}`, 64);
        const m = derived(`mlkem768 m ${i}`, 32);
        const { publicKey, secretKey } = ml_kem768.keygen(seed);
        const [pk2, sk2] = await second.deriveKeyPair(seed);
        check(equal(publicKey, pk2) && equal(secretKey, sk2), `keygen ${i}`);

        const { cipherText, sharedSecret } = ml_kem768.encapsulate(publicKey, m);
        const [ct2, ss2] = await second.encap(publicKey, m);
        check(equal(cipherText, ct2) && equal(sharedSecret, ss2), `encaps ${i}`);

        const opened = ml_kem768.decapsulate(cipherText, secretKey);
        check(equal(opened, sharedSecret), `decaps ${i}`);
        check(equal(await second.decap(cipherText, secretKey), sharedSecret), `decaps2 ${i}`);

        // Flip one bit at a different place per case, in both the u and the v part.
        const tampered = Uint8Array.from(cipherText);
        const position = (i * 977 + 13) % tampered.length;
        tampered[position] ^= 1 << (i % 8);
        const rejected = ml_kem768.decapsulate(tampered, secretKey);
        check(equal(await second.decap(tampered, secretKey), rejected), `rejection ${i}`);
        check(!equal(rejected, sharedSecret), `rejection differs ${i}`);
        // FIPS 203: the implicit rejection secret is J(z || c).
        check(equal(rejected, shake256(concat(seed.subarray(32), tampered), { dkLen: 32 })),
              `rejection is J(z||c) ${i}`);

        cases.push({
            seed: hex(seed),
            ek: hex(publicKey),
            dk: hex(secretKey),
            m: hex(m),
            ct: hex(cipherText),
            ss: hex(sharedSecret),
            tampered_ct: hex(tampered),
            rejected_ss: hex(rejected),
        });
    }

    const { publicKey, secretKey } = ml_kem768.keygen(derived('mlkem768 seed 0', 64));
    const m = derived('mlkem768 m 0', 32);
    const badEks = [];
    // Coefficient 0 set to q (3329), coefficient 1 set to 4095, the last coefficient set to q.
    const withCoefficient = (index, value) => {
        const ek = Uint8Array.from(publicKey);
        const at = Math.floor(index / 2) * 3;
        if (index % 2 === 0) {
            ek[at] = value & 0xff;
            ek[at + 1] = (ek[at + 1] & 0xf0) | (value >> 8);
        } else {
            ek[at + 1] = (ek[at + 1] & 0x0f) | ((value & 0x0f) << 4);
            ek[at + 2] = value >> 4;
        }
        return ek;
    };
    for (const [index, value] of [[0, 3329], [1, 4095], [767, 3329]]) {
        const ek = withCoefficient(index, value);
        check(throws(() => ml_kem768.encapsulate(ek, m)), `noble refuses bad ek ${index}`);
        check(await rejects(() => second.encap(ek, m)), `mlkem refuses bad ek ${index}`);
        badEks.push({ coefficient: index, value, ek: hex(ek) });
    }

    const badDks = [];
    // A byte of the embedded encapsulation key, and a byte of its stored hash.
    for (const position of [1152 + 5, 1152 + 1184 + 3]) {
        const dk = Uint8Array.from(secretKey);
        dk[position] ^= 0x01;
        const { cipherText } = ml_kem768.encapsulate(publicKey, m);
        check(throws(() => ml_kem768.decapsulate(cipherText, dk)), `noble refuses bad dk ${position}`);
        badDks.push({ position, dk: hex(dk) });
    }

    return {
        generator: 'tools/mlkem_vectors/generate.mjs',
        sources: ['@noble/post-quantum ml_kem768', 'mlkem MlKem768 (cross-check)'],
        cases,
        bad_encapsulation_keys: badEks,
        bad_decapsulation_keys: badDks,
    };
}

function kdfVectors() {
    const recoveryLabel = 'vorlenfile.vault.recovery-wrap.v1';
    const recovery = ['', 'correct horse battery staple', 'Grüße aus Köln – 7 Wörter'].map(
        (phrase) => ({
            phrase,
            key: hex(blake2b(concat(utf8(recoveryLabel), utf8(phrase)), { dkLen: 32 })),
        }));

    const salt = derived('argon2id salt', 16);
    const argon = [
        { passphrase: 'vault passphrase', ops: 3, mem_kib: 262144 },
        { passphrase: 'vault passphrase', ops: 2, mem_kib: 8 },
        { passphrase: '', ops: 1, mem_kib: 64 },
    ].map((c) => ({
        passphrase: c.passphrase,
        salt: hex(salt),
        ops_limit: c.ops,
        mem_limit_bytes: c.mem_kib * 1024,
        key: hex(argon2id(utf8(c.passphrase), salt,
                          { t: c.ops, m: c.mem_kib, p: 1, dkLen: 32, maxmem: 2 ** 30 })),
    }));

    const vaultKey = derived('vault key', 32);
    const info = {
        metadata: 'vorlenfile.vault.metadata.v1',
        name_lookup: 'vorlenfile.vault.name-lookup.v1',
        search: 'vorlenfile.vault.search.v1',
        manifest_auth: 'vorlenfile.vault.manifest-auth.v1',
    };
    const hkdfCases = Object.entries(info).map(([name, label]) => ({
        name,
        input_key: hex(vaultKey),
        key: hex(hkdf(sha256, vaultKey, undefined, utf8(label), 32)),
    }));

    return {
        generator: 'tools/mlkem_vectors/generate.mjs',
        sources: ['@noble/hashes blake2b, argon2id, hkdf'],
        recovery_wrap: recovery,
        argon2id: argon,
        hkdf: hkdfCases,
    };
}

// A grant is the 1088-byte ciphertext of an encapsulation to the member's key, then the
// 24-byte nonce, the wrapped 32-byte team master key and its 16-byte tag.
async function teamGrantVectors() {
    const memberSeed = derived('team grant member seed', 64);
    const { publicKey, secretKey } = ml_kem768.keygen(memberSeed);
    const cases = [];
    for (let i = 0; i < 4; i++) {
        const message = derived(`team grant message ${i}`, 32);
        const nonce = derived(`team grant nonce ${i}`, 24);
        const tmk = derived(`team grant tmk ${i}`, 32);
        const { cipherText, sharedSecret } = ml_kem768.encapsulate(publicKey, message);
        check(equal(await second.decap(cipherText, secretKey), sharedSecret), `grant decaps ${i}`);
        const wrapped = xchacha20poly1305(sharedSecret, nonce).encrypt(tmk);
        check(wrapped.length === 48, `grant wrap size ${i}`);
        const grant = concat(cipherText, nonce, wrapped);
        check(grant.length === 1160, `grant size ${i}`);
        check(equal(xchacha20poly1305(sharedSecret, nonce).decrypt(wrapped), tmk), `grant opens ${i}`);
        cases.push({
            message_hex: hex(message),
            nonce_hex: hex(nonce),
            tmk_hex: hex(tmk),
            grant_b64: Buffer.from(grant).toString('base64'),
        });
    }
    return {
        member_seed_hex: hex(memberSeed),
        member_public_key_b64: Buffer.from(publicKey).toString('base64'),
        member_private_key_hex: hex(secretKey),
        cases,
    };
}

const mlkem = await mlkemVectors();
writeFileSync(join(outDir, 'team_vault_grant_vectors.json'),
    JSON.stringify(await teamGrantVectors(), null, 1) + '\n');
writeFileSync(join(outDir, 'mlkem768_vectors.json'), JSON.stringify(mlkem, null, 1) + '\n');
writeFileSync(join(outDir, 'vault_kdf_vectors.json'), JSON.stringify(kdfVectors(), null, 1) + '\n');
console.log(`wrote ${mlkem.cases.length} ML-KEM-768 cases and the KDF vectors to ${outDir}`);
