// Independent reader of a key-store file: node decrypt_ks.js <ks> <key>
// prints the decrypted JSON document. Built-in crypto only.
const fs = require('fs');
const crypto = require('crypto');
const [ksPath, keyPath] = process.argv.slice(2);
const raw = fs.readFileSync(ksPath, 'latin1');
if (raw.slice(0, 2) !== 'v1') { console.error('bad version'); process.exit(1); }
const sealed = Buffer.from(raw.slice(2), 'base64');
const salt = sealed.subarray(0, 64);
const nonce = sealed.subarray(64, 76);
const body = sealed.subarray(76, sealed.length - 16);
const tag = sealed.subarray(sealed.length - 16);
const key = crypto.pbkdf2Sync(fs.readFileSync(keyPath), salt, 10000, 32, 'sha512');
const decipher = crypto.createDecipheriv('aes-256-gcm', key, nonce);
decipher.setAuthTag(tag);
process.stdout.write(Buffer.concat([decipher.update(body), decipher.final()]).toString('utf8'));
